// What the conformance hubs share: the official package's protocol classes,
// the negotiate answer and the record splitting a server needs.
'use strict';
const crypto = require('crypto');
const { JsonHubProtocol, MessageType, NullLogger } = require('@microsoft/signalr');
const { HandshakeProtocol } = require('@microsoft/signalr/dist/cjs/HandshakeProtocol');
const { TextMessageFormat } = require('@microsoft/signalr/dist/cjs/TextMessageFormat');

const protocol = new JsonHubProtocol();
const handshake = new HandshakeProtocol();

// Answers a negotiate request with a fresh connection, remembered in
// `tokens` (connection token -> connection id).
function answerNegotiate(res, tokens) {
  const connectionId = crypto.randomUUID();
  const connectionToken = crypto.randomBytes(16).toString('base64');
  tokens.set(connectionToken, connectionId);
  res.writeHead(200, { 'Content-Type': 'application/json' });
  res.end(JSON.stringify({ negotiateVersion: 1, connectionId, connectionToken,
    availableTransports: [{ transport: 'WebSockets', transferFormats: ['Text', 'Binary'] }] }));
}

// The package's parser is a client's: it drops StreamInvocation (4) and
// CancelInvocation (5), which only servers receive, so records are split
// here and those two are read by hand.
function parseRecords(text) {
  const messages = [];
  for (const record of TextMessageFormat.parse(text)) {
    const raw = JSON.parse(record);
    if (raw.type === MessageType.StreamInvocation || raw.type === MessageType.CancelInvocation) {
      messages.push(raw);
    } else {
      messages.push(...protocol.parseMessages(record + TextMessageFormat.RecordSeparator, NullLogger.instance));
    }
  }
  return messages;
}

module.exports = { protocol, handshake, MessageType, TextMessageFormat, answerNegotiate, parseRecords };
