// Answers with the request text it read, both as "got" and as the text of
// an agent result.
let input = '';
process.stdin.setEncoding('utf8');
process.stdin.on('data', (d) => { input += d; });
process.stdin.on('end', () => {
  console.log(JSON.stringify({ type: 'agent-result', got: input, text: input, sessionId: 's' }));
});
