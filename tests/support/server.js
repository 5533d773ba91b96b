// The real server binary and its peers for the Node tests (the console page
// in Chromium, the API reference's contract test): polling, free ports, the
// console_peers process and the server itself on a loopback port.
//
// Environment: LOGICAL_BINARY, CONSOLE_PEERS (paths).
'use strict';

const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');

function required(name) {
  const v = process.env[name];
  if (!v) throw new Error(name + ' is not set');
  return v;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls until `check` returns a truthy value; fails after `limit` ms.
async function until(what, check, limit = 30000) {
  const end = Date.now() + limit;
  let last;
  for (;;) {
    try {
      const v = await check();
      if (v) return v;
      last = v;
    } catch (err) {
      last = err;
    }
    if (Date.now() > end) throw new Error('timed out waiting for ' + what + ': ' + last);
    await sleep(100);
  }
}

// A port drawn from a band the C++ tests do not use (they draw from 20000 up)
// and below the kernel's ephemeral range, checked by listening on it.
async function freePort() {
  for (let attempt = 0; attempt < 200; attempt++) {
    const port = 15000 + Math.floor(Math.random() * 5000);
    const ok = await new Promise((resolve) => {
      const srv = net.createServer();
      srv.on('error', () => resolve(false));
      srv.listen(port, '127.0.0.1', () => srv.close(() => resolve(true)));
    });
    if (ok) return port;
  }
  throw new Error('no free port');
}

// console_peers: one JSON line with the settings, then a line per command.
async function startPeers() {
  const child = spawn(required('CONSOLE_PEERS'), [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: child.stdout });
  const waiting = [];
  const queued = [];
  lines.on('line', (l) => (waiting.length ? waiting.shift()(l) : queued.push(l)));
  const next = () => new Promise((resolve) => (queued.length ? resolve(queued.shift()) : waiting.push(resolve)));
  const first = JSON.parse(await next());
  return {
    env: first.env,
    devices: first.devices,
    async command(text) {
      child.stdin.write(text + '\n');
      const answer = await next();
      if (!answer.startsWith('ok')) throw new Error(text + ': ' + answer);
      return answer;
    },
    stop() {
      child.stdin.end();
      return new Promise((resolve) => child.once('exit', resolve));
    },
  };
}

// The real binary on a free loopback port with a fresh data directory
// (os.tmpdir()/<prefix>-<name>-*), once it answers GET /healthz. `stop`
// sends SIGTERM and requires a clean exit within 30 s.
async function startServer(prefix, name, env) {
  const port = await freePort();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix + '-' + name + '-'));
  const passed = {};
  for (const k of ['PATH', 'HOME', 'ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS']) {
    if (process.env[k] !== undefined) passed[k] = process.env[k];
  }
  const child = spawn(required('LOGICAL_BINARY'), [], {
    stdio: ['ignore', 'ignore', 'pipe'],
    env: { ...passed, HTTP_ADDR: '127.0.0.1:' + port, RB_DATA_DIR: path.join(dir, 'rb'), SHUTDOWN_TIMEOUT: '5s', ...env },
  });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve(signal ? 128 : code)));
  let exitCode = null;
  exited.then((c) => (exitCode = c));
  const url = 'http://127.0.0.1:' + port;
  await until(name + ' server to listen', async () => {
    if (exitCode !== null) throw new Error('server exited with ' + exitCode + ':\n' + stderr);
    return (await fetch(url + '/healthz')).ok;
  }, 60000);
  return {
    url,
    log: () => stderr,
    async stop() {
      if (exitCode === null) child.kill('SIGTERM');
      const code = await Promise.race([exited, sleep(30000).then(() => 'still running')]);
      fs.rmSync(dir, { recursive: true, force: true });
      assert.equal(code, 0, name + ' server did not stop cleanly:\n' + stderr);
    },
  };
}

module.exports = { required, sleep, until, freePort, startPeers, startServer };
