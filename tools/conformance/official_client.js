// The official JavaScript client against our loopback test server.
// Usage: node official_client.js <hub url>
// Prints one JSON line per event; exits 0 once the server closes the
// connection without an error, 1 on anything unexpected.
'use strict';
const signalR = require('@microsoft/signalr');

const url = process.argv[2];
const log = (event) => process.stdout.write(JSON.stringify(event) + '\n');
const fail = (why) => { log({ event: 'failure', why: String(why) }); process.exit(1); };
setTimeout(() => fail('deadline'), 20000).unref();

const connection = new signalR.HubConnectionBuilder()
  .withUrl(url, { accessTokenFactory: () => 'conformance-token', transport: signalR.HttpTransportType.WebSockets })
  .configureLogging(signalR.LogLevel.Warning)
  .build();
connection.keepAliveIntervalInMilliseconds = 200;

connection.on('Notify', (text, value) => {
  log({ event: 'notify', text, value });
  connection.send('NotifySeen', text, value).catch(fail);
});
connection.on('Compute', (n) => n * 2);
connection.onclose((error) => {
  log({ event: 'closed', error: error ? String(error.message) : null });
  process.exit(error ? 1 : 0);
});

(async () => {
  await connection.start();
  log({ event: 'started', connectionId: connection.connectionId });
  log({ event: 'echo', result: await connection.invoke('Echo', 'hi', { n: 1.5 }) });
  try {
    await connection.invoke('Fail');
    fail('Fail succeeded');
  } catch (e) {
    log({ event: 'error', message: e.message });
  }
  await connection.send('Ready');
})().catch(fail);
