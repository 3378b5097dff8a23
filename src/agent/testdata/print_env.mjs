// Prints the sorted names of the variables it sees that start with AGENT_T,
// and PATH.
process.stdin.resume();
process.stdin.on('end', () => {
  const names = Object.keys(process.env).filter((k) => k.startsWith('AGENT_T') || k === 'PATH');
  console.log(JSON.stringify(names.sort()));
});
