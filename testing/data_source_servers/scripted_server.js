// A loopback HTTP server that answers each connection with the next raw answer of a list, for
// answers nginx cannot give. Usage: node scripted_server.js <answers.json> <port file>.
// It serves at most as many connections as it has answers and ends after 60 seconds.
'use strict';
const fs = require('fs');
const net = require('net');

const answers = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const portFile = process.argv[3];
let next = 0;
setTimeout(() => process.exit(0), 60000).unref();

const server = net.createServer((socket) => {
  let request = Buffer.alloc(0);
  socket.on('data', (chunk) => {
    request = Buffer.concat([request, chunk]);
    const end = request.indexOf('\r\n\r\n');
    if (end < 0 || socket.answered) return;
    socket.answered = true;
    const answer = answers[next++];
    socket.end(Buffer.from(answer, 'binary'));
    if (next >= answers.length) server.close();
  });
  socket.on('error', () => {});
});
server.listen(0, '127.0.0.1', () => {
  fs.writeFileSync(portFile + '.tmp', String(server.address().port));
  fs.renameSync(portFile + '.tmp', portFile);
});
