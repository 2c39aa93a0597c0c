#!/bin/sh
# The answer side of a merge, this program's steps beside Python's, on one generated 8 MB answer:
# a ~6 MB random picture as Base64 inside the merge call's JSON answer.
#
#   bench/answer_side.sh [BUILD_DIR]     (default build/default)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build/default}
answer=$(mktemp /tmp/merge-answer.XXXXXX)
trap 'rm -f "$answer"' EXIT

python3 - "$answer" <<'PY'
import base64, random, sys
random.seed(6)
# A JPEG's start and end markers around random bytes: the shape of a merged picture.
picture = b"\xff\xd8\xff\xe0" + random.randbytes(6 * 1024 * 1024 - 6) + b"\xff\xd9"
body = ('{"errno":0,"msg":"success","data":{"log_id":7349718274,"result":{"merge_image":"'
        + base64.b64encode(picture).decode("ascii") + '"}}}')
with open(sys.argv[1], "w", encoding="utf-8") as file:
    file.write(body)
PY

# Both sides: 5 repetitions, each the mean of runs over at least half a second; the median and the
# fastest repetition of each step.
echo "== bench_answer, load $(cut -d' ' -f1-3 /proc/loadavg)"
"$build/bench/bench_answer" --answer="$answer" --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true --benchmark_display_aggregates_only=true 2>&1 |
  grep -E '^(answer|BM_.*_(median|min) )'
echo "== python3, load $(cut -d' ' -f1-3 /proc/loadavg)"
python3 "$here/answer_side.py" "$answer" 5
