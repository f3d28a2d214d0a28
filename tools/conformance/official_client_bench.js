// The official JavaScript client's invocation round trips against our
// loopback test server, for the hub benchmark's side-by-side figures.
// Usage: node official_client_bench.js <hub url> <in flight> <batches>
// Invokes "Echo" with the same small argument as our client's benchmark, in
// batches of <in flight> invocations kept in flight at once, and prints one
// JSON line: the invocations per second and the median and 99th percentile
// of a batch's time in microseconds, and the process's CPU time (user and
// system) per invocation in microseconds. Exits 1 on any failure.
'use strict';
const signalR = require('@microsoft/signalr');

const [url, inFlightText, batchesText] = process.argv.slice(2);
const inFlight = Number(inFlightText);
const batches = Number(batchesText);
const fail = (why) => {
  process.stdout.write(JSON.stringify({ event: 'failure', why: String(why) }) + '\n');
  process.exit(1);
};
setTimeout(() => fail('deadline'), 120000).unref();

const connection = new signalR.HubConnectionBuilder()
  .withUrl(url, { accessTokenFactory: () => 'bench-token', transport: signalR.HttpTransportType.WebSockets })
  .configureLogging(signalR.LogLevel.Warning)
  .build();

const argument = { agent_id: 'a1', seq: 42, text: 'small payload' };

async function batch() {
  const calls = [];
  for (let i = 0; i < inFlight; ++i) calls.push(connection.invoke('Echo', argument));
  await Promise.all(calls);
}

(async () => {
  await connection.start();
  // Warm-up, as the benchmark library's own runs have before they count.
  for (let i = 0; i < Math.min(batches, 200); ++i) await batch();
  const times = [];
  const cpuBefore = process.cpuUsage();
  const started = process.hrtime.bigint();
  for (let i = 0; i < batches; ++i) {
    const at = process.hrtime.bigint();
    await batch();
    times.push(Number(process.hrtime.bigint() - at) / 1000);
  }
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  const cpu = process.cpuUsage(cpuBefore);
  times.sort((a, b) => a - b);
  const at = (q) => times[Math.min(times.length - 1, Math.floor(q * times.length))];
  process.stdout.write(JSON.stringify({
    invocations_per_s: (batches * inFlight) / seconds,
    median_batch_us: at(0.5),
    p99_batch_us: at(0.99),
    cpu_us_per_call: (cpu.user + cpu.system) / (batches * inFlight),
  }) + '\n');
  await connection.stop();
  process.exit(0);
})().catch(fail);
