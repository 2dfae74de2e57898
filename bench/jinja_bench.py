#!/usr/bin/python3
"""Renders a template with Python's Jinja2 (compiled once) on request, for bench_jinja to compare
against the C++ engine.

  jinja_bench.py TEMPLATE CONTEXT --turns

reads a count N per line from stdin, renders N times and prints the CPU seconds that took. The
caller takes turns with it, so that a machine whose speed drifts slows both engines alike.
"""
import json
import sys
import time

import jinja2

template_file, context_file, mode = sys.argv[1], sys.argv[2], sys.argv[3]
with open(template_file, encoding="utf-8") as f:
    template = jinja2.Environment().from_string(f.read())
with open(context_file, encoding="utf-8") as f:
    context = json.load(f)
template.render(**context)

if mode != "--turns":
    sys.exit("usage: jinja_bench.py TEMPLATE CONTEXT --turns")
for line in sys.stdin:
    n = int(line)
    start = time.process_time()
    for _ in range(n):
        template.render(**context)
    print(f"{time.process_time() - start:.9f}", flush=True)

