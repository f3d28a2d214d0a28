// A team-server hub for the real daemon, whose framing and parsing are the
// official package's own protocol classes.
// Usage: node daemon_hub.js [--refuse TEXT]
// Writes {"port":N} first, then one JSON line per event, to standard error.
//
// Every DaemonConnect is logged whole. With --refuse, each is answered with
// that error. Otherwise the first registration is accepted and answered by
// numbered stop commands under the epoch it carried: seq 1, the same again,
// seq 3 (a gap), seq 2 under another epoch, then seq 2. Once the daemon has
// acknowledged seq 2, the hub closes the connection (reconnect allowed); the
// second registration is accepted, logged, and the hub exits. Before the
// commands, the first registration is also asked one "RunQuestionV2"; its
// completion, as the official classes parse it, is logged ("question"), and
// the hub closes only once both it and the seq 2 ack have arrived.
'use strict';
const http = require('http');
const { WebSocketServer } = require('ws');
const { protocol, handshake, MessageType, TextMessageFormat, answerNegotiate, parseRecords } = require('./hub_common');

const log = (event) => process.stderr.write(JSON.stringify(event) + '\n');
setTimeout(() => { log({ event: 'deadline' }); process.exit(1); }, 60000).unref();

const refuseAt = process.argv.indexOf('--refuse');
const refusal = refuseAt > 0 ? process.argv[refuseAt + 1] : null;

const tokens = new Map();  // connection token -> connection id
const server = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://localhost');
  if (req.method === 'POST' && url.pathname === '/hubs/sessions/negotiate') {
    log({ event: 'negotiate', query: url.search });
    answerNegotiate(res, tokens);
    return;
  }
  // Sign-in discovery and anything else this hub does not serve.
  log({ event: 'http', method: req.method, path: url.pathname });
  res.writeHead(404);
  res.end();
});


function stop(epoch, seq, commandId) {
  return { agent_id: 'conformance-agent', epoch, seq, command_id: commandId };
}

let registrations = 0;
const wss = new WebSocketServer({ noServer: true });
server.on('upgrade', (req, socket, head) => {
  const url = new URL(req.url, 'http://localhost');
  const id = tokens.get(url.searchParams.get('id'));
  if (url.pathname !== '/hubs/sessions' || !id) {
    socket.end('HTTP/1.1 404 Not Found\r\n\r\n');
    return;
  }
  wss.handleUpgrade(req, socket, head, (ws) => serve(ws));
});

const question = {
  eval_run_id: 'conformance-run',
  question: { category: 'design', id: 'q7', text: 't', prompt: 'p' },
  index: 0,
  total: 1,
};

function serve(ws) {
  let handshakeDone = false;
  let closing = false;
  let acked = false;
  let answered = false;
  const send = (message) => ws.send(protocol.writeMessage(message));
  const closeWhenDone = () => {
    if (closing || !acked || !answered) return;
    closing = true;
    send({ type: MessageType.Close, allowReconnect: true });
    ws.close();
  };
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
      if (message.type === MessageType.Ping) {
        send({ type: MessageType.Ping });
        continue;
      }
      if (message.type === MessageType.Completion && message.invocationId === 'question-1') {
        log({ event: 'question', completion: message });
        answered = true;
        closeWhenDone();
        continue;
      }
      if (message.type !== MessageType.Invocation) continue;
      const argument = message.arguments[0];
      if (message.target === 'DaemonConnect') {
        log({ event: 'connect', record: argument });
        if (refusal !== null) {
          send({ type: MessageType.Completion, invocationId: message.invocationId, error: refusal });
          continue;
        }
        send({ type: MessageType.Completion, invocationId: message.invocationId, result: null });
        registrations += 1;
        if (registrations === 1) {
          send({ type: MessageType.Invocation, invocationId: 'question-1', target: 'RunQuestionV2', arguments: [question] });
          const epoch = argument.epoch;
          for (const command of [stop(epoch, 1, 'c1'), stop(epoch, 1, 'c1'), stop(epoch, 3, 'c3'),
            stop(epoch + '-other', 2, 'c2-other'), stop(epoch, 2, 'c2')]) {
            send({ type: MessageType.Invocation, target: 'StopAgentV2', arguments: [command] });
          }
        } else {
          log({ event: 'done' });
          setImmediate(() => process.exit(0));
        }
      } else if (message.target === 'CommandAck' || message.target === 'CommandRejected') {
        log({ event: 'answer', method: message.target, record: argument });
        if (message.invocationId !== undefined) {
          send({ type: MessageType.Completion, invocationId: message.invocationId, result: null });
        }
        // The daemon may send an ack again (its status reports repeat the
        // ones not yet retired): the last command's ack ends the round.
        if (message.target === 'CommandAck' && argument.seq === 2) {
          acked = true;
          closeWhenDone();
        }
      } else if (message.target === 'DaemonPing') {
        send({ type: MessageType.Completion, invocationId: message.invocationId, result: true });
      } else if (message.invocationId !== undefined) {
        // Reports the daemon awaits (status, heartbeat, ...): accepted.
        send({ type: MessageType.Completion, invocationId: message.invocationId, result: null });
      }
    }
  });
}

server.listen(0, '127.0.0.1', () => log({ port: server.address().port }));
