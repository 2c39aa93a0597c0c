# Sourced by the shell tests that start a server on a port of their own.

# A port of 127.0.0.1 on which nothing listens now, below the kernel's range for outgoing connections
# (32768 and up), so that no connection of a test running beside this one can hold it.
free_port() {
  local candidate
  for _ in $(seq 1 100); do
    candidate=$((20000 + RANDOM % 12000))
    if ! (: <"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then
      echo "$candidate"
      return 0
    fi
  done
  return 1
}
