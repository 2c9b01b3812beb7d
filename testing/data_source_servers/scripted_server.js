// A loopback HTTP server that answers each connection with the next raw answer of a list, for
// answers nginx cannot give. Usage: node scripted_server.js <answers.json> <port file>.
// An answer is a string of raw bytes, sent at once, or a paced one, {"parts": [...], "pause": ms},
// whose parts are sent one after another with that pause between them (a slow server).
// It serves at most as many connections as it has answers and ends after 60 seconds.
'use strict';
const fs = require('fs');
const net = require('net');

const answers = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const portFile = process.argv[3];
let next = 0;
setTimeout(() => process.exit(0), 60000).unref();

function sendPaced(socket, parts, pause) {
  let index = 0;
  const sendNext = () => {
    if (socket.destroyed) return;
    if (index === parts.length) {
      socket.end();
      return;
    }
    socket.write(Buffer.from(parts[index++], 'binary'));
    setTimeout(sendNext, pause);
  };
  sendNext();
}

const server = net.createServer((socket) => {
  let request = Buffer.alloc(0);
  socket.on('data', (chunk) => {
    request = Buffer.concat([request, chunk]);
    const end = request.indexOf('\r\n\r\n');
    if (end < 0 || socket.answered) return;
    socket.answered = true;
    const answer = answers[next++];
    if (typeof answer === 'string') {
      socket.end(Buffer.from(answer, 'binary'));
    } else {
      sendPaced(socket, answer.parts, answer.pause);
    }
    if (next >= answers.length) server.close();
  });
  socket.on('error', () => {});
});
server.listen(0, '127.0.0.1', () => {
  fs.writeFileSync(portFile + '.tmp', String(server.address().port));
  fs.renameSync(portFile + '.tmp', portFile);
});
