// Node's own HTTP/1.1 server as an independent request parser for the
// framing check (tests/e2e_framing.cpp). One line per verdict goes to the
// log file:
//   req METHOD TARGET BODY-IN-HEX   a request it read whole
//   err CODE                        a request it refused (the parser's code)
//   node framing_peer.js PORT LOG
// As a client it judges an application's answer instead, printing one line:
//   res STATUS BODY-IN-HEX          the answer to GET /a it read whole
//   err CODE                        an answer it refused
//   node framing_peer.js answer PORT
'use strict';
const http = require('node:http');
const fs = require('node:fs');

if (process.argv[2] === 'answer') {
  const req = http.get({host: '127.0.0.1', port: Number(process.argv[3]), path: '/a', agent: false,
                        headers: {Host: 'unit7'}}, (res) => {
    const parts = [];
    res.on('data', (d) => parts.push(d));
    res.on('end', () => console.log(`res ${res.statusCode} ${Buffer.concat(parts).toString('hex')}`));
    res.on('error', (e) => console.log(`err ${e.code}`));
  });
  req.on('error', (e) => console.log(`err ${e.code}`));
  return;
}

const port = Number(process.argv[2]);
const log = process.argv[3];

const server = http.createServer({requireHostHeader: false}, (req, res) => {
  const parts = [];
  req.on('data', (d) => parts.push(d));
  req.on('end', () => {
    const body = Buffer.concat(parts).toString('hex');
    fs.appendFileSync(log, `req ${req.method} ${req.url} ${body}\n`);
    res.writeHead(200, {'Content-Length': 2});
    res.end('ok');
  });
});

server.on('clientError', (err, socket) => {
  fs.appendFileSync(log, `err ${err.code}\n`);
  // A request parsed just before the bad one ends on a later tick; closing
  // only after it keeps its line in the log before the client sees the end.
  setImmediate(() => socket.destroy());
});

server.listen(port, '127.0.0.1');
