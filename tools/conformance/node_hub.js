// A small hub whose framing and parsing are the official package's own
// protocol classes, for our C++ client to talk to.
// Usage: node node_hub.js   (prints {"port":N} first, then one JSON line per
// message received; exits once the client has been sent a Close and gone)
//
// Script: "Echo" is answered with its arguments' first value, "Fail" with an
// error; "Ready" (sent without an id) makes the hub invoke the client's
// "Compute" with an id; its completion makes the hub send "Notify"; the
// client's "NotifySeen" makes the hub close the connection without an error.
'use strict';
const http = require('http');
const { WebSocketServer } = require('ws');
const { protocol, handshake, MessageType, TextMessageFormat, answerNegotiate, parseRecords } = require('./hub_common');

const log = (event) => process.stdout.write(JSON.stringify(event) + '\n');
setTimeout(() => { log({ event: 'deadline' }); process.exit(1); }, 20000).unref();

const tokens = new Map();  // connection token -> connection id
const server = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://localhost');
  if (req.method === 'POST' && url.pathname === '/hubs/sessions/negotiate') {
    log({ event: 'negotiate', query: url.search, authorization: req.headers.authorization || null });
    answerNegotiate(res, tokens);
    return;
  }
  res.writeHead(404);
  res.end();
});


const wss = new WebSocketServer({ noServer: true });
server.on('upgrade', (req, socket, head) => {
  const url = new URL(req.url, 'http://localhost');
  const id = tokens.get(url.searchParams.get('id'));
  log({ event: 'upgrade', path: url.pathname, authorization: req.headers.authorization || null,
    tokenInQuery: url.search.includes('node-token') });
  if (url.pathname !== '/hubs/sessions' || !id) {
    socket.end('HTTP/1.1 404 Not Found\r\n\r\n');
    return;
  }
  wss.handleUpgrade(req, socket, head, (ws) => serve(ws, id));
});

function serve(ws, connectionId) {
  let handshakeDone = false;
  const send = (message) => ws.send(protocol.writeMessage(message));
  ws.on('message', (data) => {
    let text = data.toString();
    if (!handshakeDone) {
      const [rest, request] = handshake.parseHandshakeResponse(text);
      log({ event: 'handshake', request });
      ws.send(TextMessageFormat.write(JSON.stringify({})));
      handshakeDone = true;
      if (!rest) return;
      text = rest.toString();
    }
    for (const message of parseRecords(text)) {
      log({ event: 'message', message });
      switch (message.type) {
        case MessageType.Ping:
          send({ type: MessageType.Ping });
          break;
        case MessageType.Invocation:
          if (message.target === 'Echo') {
            send({ type: MessageType.Completion, invocationId: message.invocationId, result: message.arguments[1] });
          } else if (message.target === 'Fail') {
            send({ type: MessageType.Completion, invocationId: message.invocationId, error: 'Boom: "verbatim" \\ text' });
          } else if (message.target === 'Ready') {
            send({ type: MessageType.Invocation, invocationId: 'h1', target: 'Compute', arguments: [21] });
          } else if (message.target === 'NotifySeen') {
            send({ type: MessageType.Close });
            ws.close();
          }
          break;
        case MessageType.Completion:
          if (message.invocationId === 'h1') {
            send({ type: MessageType.Invocation, target: 'Notify', arguments: ['from node', { k: [1, 2] }] });
          }
          break;
        default:
          break;
      }
    }
  });
  ws.on('close', () => { log({ event: 'gone', connectionId }); server.close(); process.exit(0); });
}

server.listen(0, '127.0.0.1', () => log({ port: server.address().port }));
