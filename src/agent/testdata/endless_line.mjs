// One agent-output line, then twenty MiB without a line feed, and the same
// again for ever: only a cap on the line length ends the turn.
process.stdin.resume();
process.stdin.on('end', () => {
  console.log(JSON.stringify({ type: 'agent-output', chunk: 'before' }));
  const big = 'x'.repeat(20 << 20);
  const more = () => process.stdout.write(big, more);
  more();
});
