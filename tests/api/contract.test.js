// The API reference against the real server: every status that
// docs/openapi.yaml documents for a route is provoked from the real binary
// (its peers from console_peers: fake slot service, fake broker management
// API, mosquitto, Kafka mock cluster), and every answer's status, headers and
// body must be the document's.
//
// Environment: LOGICAL_BINARY, CONSOLE_PEERS (paths), OPENAPI (the document).
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const YAML = require('yaml');
const Ajv2020 = require('ajv/dist/2020');
const addFormats = require('ajv-formats');
const kit = require('../support/server.js');
const { required, sleep, until, startPeers } = kit;

const TOKEN = 'contract-api-token-0123456789abcdef';
const EMAIL = 'admin@example.com';
const PASSWORD = 'contract-password-123';
const SECRET = 'contract-session-secret-0123456789abcdef';

// Statuses the document gives that no request from outside can bring about.
const UNPROVOKABLE = new Set(['POST /api/admin/login 500']);  // signing a session cannot fail

const startServer = (name, env) => kit.startServer('logical-contract', name, env);

// Protocol Buffers encoding of the few Envelope fields the API checks.
function varint(n) {
  const out = [];
  while (n > 0x7f) {
    out.push((n & 0x7f) | 0x80);
    n = Math.floor(n / 128);
  }
  out.push(n);
  return out;
}
function envelope({ protocol = 1, deviceID, frame = 1, seq = 1, request = Buffer.from('sealed') }) {
  const bytes = [];
  const field = (num, v) => v && bytes.push(...varint(num << 3), ...varint(v));
  field(1, protocol);
  field(2, deviceID);
  field(3, frame);
  field(6, seq);
  if (request) bytes.push(...varint((7 << 3) | 2), ...varint(request.length), ...request);
  return Buffer.from(bytes);
}

// The document: its operations by method and path template, and a validator
// for the schema of each documented answer.
function loadDocument() {
  const doc = YAML.parse(fs.readFileSync(required('OPENAPI'), 'utf8'));
  const ajv = new Ajv2020({ strict: false, allErrors: true });
  addFormats(ajv);
  ajv.addSchema(doc, 'openapi');
  const pointer = (...parts) => parts.map((p) => String(p).replace(/~/g, '~0').replace(/\//g, '~1')).join('/');
  const deref = (obj) => {
    while (obj && obj.$ref) obj = obj.$ref.slice(2).split('/').reduce((o, k) => o[k.replace(/~1/g, '/').replace(/~0/g, '~')], doc);
    return obj;
  };
  const operations = [];
  for (const [template, item] of Object.entries(doc.paths)) {
    for (const [method, op] of Object.entries(item)) {
      const re = new RegExp('^' + template.replace(/\{[^}]+\}/g, '[^/]+') + '$');
      operations.push({ route: method.toUpperCase() + ' ' + template, method: method.toUpperCase(), template, re, op });
    }
  }
  return {
    operations,
    find(method, urlPath) {
      return operations.find((o) => o.method === method && o.re.test(urlPath));
    },
    // The answer's description and, for JSON, a compiled validator of its body.
    response(o, status) {
      const r = o.op.responses[String(status)];
      if (!r) return null;
      const resolved = deref(r);
      const ref = r.$ref ? r.$ref.slice(1) : '/' + pointer('paths', o.template, o.method.toLowerCase(), 'responses', status);
      const types = Object.keys(resolved.content || {});
      const json = types.includes('application/json');
      return {
        types,
        validate: json ? ajv.getSchema('openapi#' + ref + '/' + pointer('content', 'application/json', 'schema')) : null,
        noStore: !!(resolved.headers && resolved.headers['Cache-Control']),
      };
    },
  };
}

let peers, full, bare, closed, doc;
const covered = new Set();

before(async () => {
  doc = loadDocument();
  peers = await startPeers();
  const api = { LOGICAL_API_ENABLED: 'true', LOGICAL_API_TOKEN: TOKEN };
  const admin = { LOGICAL_ADMIN_EMAIL: EMAIL, LOGICAL_ADMIN_PASSWORD: PASSWORD, LOGICAL_ADMIN_SESSION_SECRET: SECRET };
  full = await startServer('full', { ...peers.env, ...api, ...admin });
  // Without MQTT, Kafka and the broker's API: the 502s of a missing peer.
  bare = await startServer('bare', {
    SLOT_BASE_URL: peers.env.SLOT_BASE_URL,
    SLOT_IOT_SERVICE_TOKEN: peers.env.SLOT_IOT_SERVICE_TOKEN,
    ...api,
    ...admin,
  });
  // Without a console secret: the console's 503.
  closed = await startServer('closed', {});
  const runtime = async (s) => (await fetch(s.url + '/api/v1/runtime', { headers: { Authorization: 'Bearer ' + TOKEN } })).json();
  await until('the full server to connect and load', async () => {
    const r = await runtime(full);
    return r.cache.count === peers.devices.length && r.services.mqtt.connected && r.services.kafka.connected;
  }, 60000);
  await until('the bare server to load', async () => (await runtime(bare)).cache.count === peers.devices.length, 60000);
});

after(async () => {
  if (full) await full.stop();
  if (bare) await bare.stop();
  if (closed) await closed.stop();
  if (peers) await peers.stop();
});

// Sends one request and checks the answer against the document.
async function call(server, method, urlPath, { headers = {}, body, status }) {
  const o = doc.find(method, urlPath);
  assert.ok(o, method + ' ' + urlPath + ' is not documented');
  const res = await fetch(server.url + urlPath, {
    method,
    headers: body === undefined ? headers : { 'Content-Type': 'application/json', ...headers },
    body: body === undefined ? undefined : typeof body === 'string' ? body : JSON.stringify(body),
  });
  const text = await res.text();
  const what = o.route + ' answered ' + res.status + ' ' + text;
  assert.equal(res.status, status, what);
  const r = doc.response(o, res.status);
  assert.ok(r, what + ': status not documented');
  const type = (res.headers.get('content-type') || '').split(';')[0];
  assert.ok(r.types.includes(type), what + ': content type ' + type + ' not documented');
  let value = text;
  if (r.validate) {
    assert.equal(res.headers.get('content-type'), 'application/json; charset=utf-8', what);
    assert.equal(res.headers.get('cache-control'), 'no-store', what);
    value = JSON.parse(text);
    assert.ok(r.validate(value), what + ': ' + JSON.stringify(r.validate.errors));
  }
  covered.add(o.route + ' ' + res.status);
  return { value, headers: res.headers };
}

const bearer = { Authorization: 'Bearer ' + TOKEN };

test('external API', async () => {
  const [online, offline] = peers.devices;
  const unknown = '0BADBEEF';
  await call(full, 'GET', '/api/v1/runtime', { headers: bearer, status: 200 });
  await call(bare, 'GET', '/api/v1/runtime', { headers: { Authorization: TOKEN }, status: 200 });
  await call(full, 'GET', '/api/v1/runtime', { headers: { Authorization: 'bearer ' + TOKEN }, status: 401 });

  const on = await call(full, 'GET', `/api/v1/devices/${online}/online`, { headers: bearer, status: 200 });
  assert.equal(on.value.online, true);
  const off = await call(full, 'GET', `/api/v1/devices/${offline}/online`, { headers: bearer, status: 200 });
  assert.equal(off.value.online, false);
  await call(full, 'GET', '/api/v1/devices/0000abcd/online', { headers: bearer, status: 400 });
  await call(full, 'GET', `/api/v1/devices/${unknown}/online`, { headers: bearer, status: 404 });
  await call(full, 'GET', `/api/v1/devices/${online}/online`, { status: 401 });
  await call(bare, 'GET', `/api/v1/devices/${online}/online`, { headers: bearer, status: 502 });

  const id = parseInt(online, 16);
  const payload = (fields) => ({ payload_base64: envelope({ deviceID: id, ...fields }).toString('base64') });
  const key = 'contract-' + Date.now();
  const down = `/api/v1/devices/${online}/downstream`;
  const withKey = (k) => ({ ...bearer, 'Idempotency-Key': k });
  const first = await call(full, 'POST', down, { headers: withKey(key), body: payload({}), status: 202 });
  assert.equal(first.value.topic, `iot/0001/${online}/downstream`);
  await call(full, 'POST', down, { headers: withKey(key), body: payload({}), status: 200 });
  for (const [body, k] of [
    [payload({}), 'short'],
    ['{"payload_base64": "AA==", "extra": 1}', key + '-x'],
    [{ payload_base64: 'AAA' }, key + '-x'],
    [{ payload_base64: Buffer.from([0xff, 0xff, 0xff]).toString('base64') }, key + '-x'],
    [payload({ frame: 0 }), key + '-x'],
  ]) {
    await call(full, 'POST', down, { headers: withKey(k), body, status: 400 });
  }
  await call(full, 'POST', '/api/v1/devices/FFFFFFFF/downstream', { headers: withKey(key), body: payload({}), status: 400 });
  await call(full, 'POST', `/api/v1/devices/${unknown}/downstream`, { headers: withKey(key), body: payload({}), status: 404 });
  await call(full, 'POST', down, { headers: { 'Idempotency-Key': key }, body: payload({}), status: 401 });
  // MQTT disabled: the publication fails and the key is free again.
  await call(bare, 'POST', down, { headers: withKey(key), body: payload({}), status: 502 });
  await call(bare, 'POST', down, { headers: withKey(key), body: payload({}), status: 502 });

  const scrape = await call(full, 'GET', '/metrics', { headers: bearer, status: 200 });
  assert.match(scrape.value, /^tmx3_logical_api_published_total 1$/m);
  await call(full, 'GET', '/metrics', { status: 401 });
});

test('console API', async () => {
  const [online, offline] = peers.devices;
  // Something to show: one device's frame and one refused record.
  await peers.command(`frame ${online} 1 1`);
  await peers.command('record 0000ABCD 00ff');

  await call(closed, 'POST', '/api/admin/login', { body: { email: EMAIL, password: PASSWORD }, status: 503 });
  await call(full, 'POST', '/api/admin/login', { body: '{"email":', status: 400 });
  await call(full, 'POST', '/api/admin/login', { body: { email: EMAIL, password: PASSWORD + 'x' }, status: 401 });
  const login = async (server) => {
    const body = { email: ' ' + EMAIL + ' ', password: PASSWORD };
    const cookie = (await call(server, 'POST', '/api/admin/login', { body, status: 200 })).headers.get('set-cookie');
    assert.match(cookie, /^logical_admin=[^;]+; Path=\/; Max-Age=28800; HttpOnly; SameSite=Strict$/);
    return { Cookie: cookie.split(';')[0] };
  };
  const session = await login(full);
  const bareSession = await login(bare);

  for (const p of ['/api/admin/overview', '/api/admin/devices', '/api/admin/bad-packets']) {
    await call(full, 'GET', p, { status: 401 });
  }
  await call(full, 'GET', '/api/admin/overview', { headers: { Cookie: 'logical_admin=forged.token' }, status: 401 });
  await call(full, 'GET', '/api/admin/overview', { headers: session, status: 200 });
  const absent = await call(bare, 'GET', '/api/admin/overview', { headers: bareSession, status: 200 });
  assert.deepEqual(absent.value.services.mqtt, { connected: false, enabled: false });
  await until('the frame and the refused record', async () => {
    const d = await call(full, 'GET', '/api/admin/devices', { headers: session, status: 200 });
    const b = await call(full, 'GET', '/api/admin/bad-packets', { headers: session, status: 200 });
    return d.value.data.length > 0 && b.value.data.length > 0;
  });

  const on = await call(full, 'GET', `/api/admin/online/${online}`, { headers: session, status: 200 });
  assert.equal(on.value.online, true);
  await call(full, 'GET', `/api/admin/online/${offline}`, { headers: session, status: 200 });
  await call(full, 'GET', '/api/admin/online/00000000', { headers: session, status: 400 });
  await call(full, 'GET', '/api/admin/online/0BADBEEF', { headers: session, status: 404 });
  await call(full, 'GET', `/api/admin/online/${online}`, { status: 401 });
  await call(bare, 'GET', `/api/admin/online/${online}`, { headers: bareSession, status: 502 });

  const reply = '/api/admin/downlink/register-response';
  const ack = { device_id: offline, reply_frame: 1, status: 0, message: 'contract' };
  await call(full, 'POST', reply, { headers: session, body: ack, status: 200 });
  await call(full, 'POST', reply, { headers: session, body: { ...ack, reply_frame: -1 }, status: 400 });
  await call(full, 'POST', reply, { headers: session, body: { ...ack, status: 256 }, status: 400 });
  await call(full, 'POST', reply, { headers: session, body: { ...ack, reply_frame: 0 }, status: 502 });
  await call(full, 'POST', reply, { body: ack, status: 401 });

  const out = await call(full, 'POST', '/api/admin/logout', { status: 200 });
  assert.match(out.headers.get('set-cookie'), /Max-Age=0/);
});

test('every documented status was seen from the server', () => {
  const missing = [];
  for (const o of doc.operations) {
    for (const status of Object.keys(o.op.responses)) {
      const k = o.route + ' ' + status;
      if (!covered.has(k) && !UNPROVOKABLE.has(k)) missing.push(k);
    }
  }
  assert.deepEqual(missing, []);
});
