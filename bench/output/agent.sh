# An agent that prints BENCH_LINE_BYTES bytes of text in one "agent-output"
# line (none when unset), then answers.
read -r request
if [ -n "${BENCH_LINE_BYTES:-}" ]; then
  printf '{"type":"agent-output","chunk":"'
  head -c "$BENCH_LINE_BYTES" /dev/zero | tr '\0' a
  printf '"}\n'
fi
echo '{"type":"agent-result","text":"ok","sessionId":"s"}'
