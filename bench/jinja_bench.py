#!/usr/bin/python3
"""Renders a template with Python's Jinja2 (compiled once) for about SECONDS and prints the
number of renders per second of process CPU time. Used by bench_jinja to compare against the C++ engine."""
import json
import sys
import time

import jinja2

template_file, context_file, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
with open(template_file, encoding="utf-8") as f:
    template = jinja2.Environment().from_string(f.read())
with open(context_file, encoding="utf-8") as f:
    context = json.load(f)
template.render(**context)
count = 0
start = time.process_time()
while True:
    for _ in range(20):
        template.render(**context)
    count += 20
    elapsed = time.process_time() - start
    if elapsed >= seconds:
        break
print(f"{count / elapsed:.1f}")
