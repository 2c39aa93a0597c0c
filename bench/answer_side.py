#!/usr/bin/env python3
"""The answer side of a merge in Python, step for step as bench_answer takes it.

    answer_side.py ANSWER_FILE [RUNS]

Prints the median time of each step over RUNS runs (default 20), and of all steps run together.
"""
import base64
import json
import statistics
import sys
import time


def convert(answer):
    return answer.decode("utf-8", "replace").encode("gbk", "replace")


def markers(text):
    return b"image download fail" not in text and b"success" in text


def parse_and_walk(text):
    return json.loads(text.decode("gbk"))["data"]["result"]["merge_image"]


def decode(image):
    return base64.b64decode(image)


def all_steps(answer):
    text = convert(answer)
    if not markers(text):
        raise SystemExit("markers not found")
    return decode(parse_and_walk(text))


def median_ms(step, argument, runs):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        step(argument)
        times.append(time.perf_counter() - start)
    return statistics.median(times) * 1000.0


def main():
    with open(sys.argv[1], "rb") as file:
        answer = file.read()
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    text = convert(answer)
    image = parse_and_walk(text)
    steps = [
        ("1 UTF-8 to GBK", convert, answer),
        ("2 marker searches", markers, text),
        ("3 json.loads and walk", parse_and_walk, text),
        ("4 Base64 decode", decode, image),
        ("5 all steps", all_steps, answer),
    ]
    print(f"python {sys.version.split()[0]}, answer {len(answer)} bytes, median of {runs} runs")
    for name, step, argument in steps:
        print(f"  {name:<24} {median_ms(step, argument, runs):8.2f} ms")


if __name__ == "__main__":
    main()
