#!/usr/bin/env python3
"""The answer side of a merge in Python, step for step as bench_answer takes it.

    answer_side.py ANSWER_FILE [REPETITIONS]

Measures the way bench_answer does with --benchmark_repetitions: each repetition runs a step again and
again for at least half a second and takes the mean; the median and the fastest of the repetitions
(default 5) are printed in milliseconds.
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


def repetition_ms(step, argument, min_time=0.5):
    runs = 0
    start = time.perf_counter()
    while True:
        step(argument)
        runs += 1
        elapsed = time.perf_counter() - start
        if elapsed >= min_time:
            return elapsed / runs * 1000.0


def main():
    with open(sys.argv[1], "rb") as file:
        answer = file.read()
    repetitions = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    text = convert(answer)
    image = parse_and_walk(text)
    steps = [
        ("1 UTF-8 to GBK", convert, answer),
        ("2 marker searches", markers, text),
        ("3 json.loads and walk", parse_and_walk, text),
        ("4 Base64 decode", decode, image),
        ("5 all steps", all_steps, answer),
    ]
    print(f"python {sys.version.split()[0]}, answer {len(answer)} bytes, {repetitions} repetitions")
    print(f"  {'step':<24} {'median':>9} {'fastest':>9}")
    for name, step, argument in steps:
        times = [repetition_ms(step, argument) for _ in range(repetitions)]
        print(f"  {name:<24} {statistics.median(times):6.2f} ms {min(times):6.2f} ms")


if __name__ == "__main__":
    main()
