// Prints the folder it was started in.
process.stdin.resume();
process.stdin.on('end', () => console.log(process.cwd()));
