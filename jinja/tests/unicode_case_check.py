#!/usr/bin/python3
"""Renders every case filter and str method, the character class methods and wordcount over a
few thousand random strings with the C++ engine (jinja-render, the first argument) and with
Python's Jinja2, and fails on any difference. The strings mix letters with case and numbers from
all of Unicode with sigmas and separators, so the generated tables and the final-sigma rule meet
what Python does."""
import json
import os
import random
import subprocess
import sys
import tempfile

import jinja2

TEMPLATE = (
    "{% for s in xs %}{{ s|upper }}|{{ s|lower }}|{{ s|title }}|{{ s|capitalize }}|"
    "{{ s.swapcase() }}|{{ s.title() }}|{{ s.casefold() }}|"
    "{{ s.isalpha() }}{{ s.islower() }}{{ s.isupper() }}{{ s.istitle() }}{{ s.isalnum() }}"
    "{{ s.isdecimal() }}{{ s.isdigit() }}{{ s.isnumeric() }}{{ s|wordcount }}\n{% endfor %}"
)


def main():
    rng = random.Random(7)
    letters = [
        c for c in range(0x80, 0x20000)
        if not 0xD800 <= c <= 0xDFFF
        and (chr(c).lower() != chr(c) or chr(c).upper() != chr(c) or chr(c).isalpha()
             or chr(c).isnumeric() or rng.random() < 0.01)
    ]
    xs = [
        "".join(chr(rng.choice(letters)) if rng.random() < 0.7 else rng.choice("aB -\u03a3.'1(")
                for _ in range(rng.randint(1, 8)))
        for _ in range(4000)
    ]
    with tempfile.TemporaryDirectory() as tmp:
        tmpl, ctx = os.path.join(tmp, "t.j2"), os.path.join(tmp, "c.json")
        with open(tmpl, "w", encoding="utf-8") as f:
            f.write(TEMPLATE)
        with open(ctx, "w", encoding="utf-8") as f:
            json.dump({"xs": xs}, f)
        ours = subprocess.run([sys.argv[1], tmpl, ctx], capture_output=True, check=True).stdout
    expected = jinja2.Environment().from_string(TEMPLATE).render(xs=xs)
    ours_lines = ours.decode().split("\n")
    bad = [(s, a, b) for s, a, b in zip(xs, ours_lines, expected.split("\n")) if a != b]
    if len(ours_lines) != len(expected.split("\n")):
        bad.append(("(line count)", str(len(ours_lines)), str(len(expected.split("\n")))))
    for s, a, b in bad[:10]:
        print(f"{s!r}\n  ours:   {a}\n  Jinja2: {b}")
    if bad:
        sys.exit(f"{len(bad)} of {len(xs)} strings differ")
    print(f"{len(xs)} strings agree")


if __name__ == "__main__":
    main()
