// The console page in a real Chromium, served by the real server binary with
// a record store on disk, its peers from console_peers (fake slot service,
// fake broker management API, mosquitto, Kafka mock cluster).
//
// Environment: LOGICAL_BINARY, CONSOLE_PEERS (paths), CONSOLE_ARTIFACTS (where
// screenshots go), CHROMIUM (optional: the browser, else Debian's chromium).
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');
const kit = require('../support/server.js');
const { sleep, until, startPeers } = kit;

const EMAIL = 'admin@example.com';
const PASSWORD = 'console-password-123';
const SECRET = 'console-session-secret-0123456789abcdef';
const ARTIFACTS = process.env.CONSOLE_ARTIFACTS || path.join(os.tmpdir(), 'console-artifacts');

function chromiumPath() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  if (fs.existsSync('/usr/bin/chromium')) return '/usr/bin/chromium';
  return execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim();
}

// The real binary with the console's account and session secret.
function startServer(name, env) {
  return kit.startServer('logical-console', name, {
    LOGICAL_ADMIN_EMAIL: EMAIL,
    LOGICAL_ADMIN_PASSWORD: PASSWORD,
    LOGICAL_ADMIN_SESSION_SECRET: SECRET,
    ...env,
  });
}

// The console API from Node, for preconditions the page does not set.
async function apiSession(url) {
  const res = await fetch(url + '/api/admin/login', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ email: EMAIL, password: PASSWORD }),
  });
  assert.equal(res.status, 200, 'login from Node: ' + (await res.text()));
  const cookie = res.headers.get('set-cookie').split(';')[0];
  return async (route) => {
    const r = await fetch(url + route, { headers: { Cookie: cookie } });
    assert.equal(r.status, 200, route);
    return r.json();
  };
}

let peers;
let server;
let browser;

before(async () => {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  peers = await startPeers();
  server = await startServer('main', peers.env);
  const get = await apiSession(server.url);
  await until('the device cache', async () => (await get('/api/admin/overview')).cache.count === 3);
  // Through Kafka: a registration of 0000ABCD (answered), a record whose
  // key is no DeviceID, and bytes that are no frame for 1234ABCD.
  await peers.command('frame 0000ABCD 1 1');
  await peers.command('record 0000abcd 0A0B0C');
  await peers.command('record 1234ABCD 01020304DEADBEEF');
  await until('the records to be handled', async () => {
    const bad = (await get('/api/admin/bad-packets')).data;
    const overview = await get('/api/admin/overview');
    return bad.length === 2 && overview.metrics.ack_published === 1;
  }, 120000);
  browser = await chromium.launch({
    executablePath: chromiumPath(),
    headless: true,
    // Playwright's default, which also lets Chromium start as root.
    chromiumSandbox: false,
    args: [
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  if (peers) await peers.stop();
});

// A page in a fresh context (no cookie), in Shanghai time; script errors and
// Content-Security-Policy refusals are collected in `problems`.
async function openPage(width, { pausedClock = false } = {}) {
  const context = await browser.newContext({
    viewport: { width, height: 900 },
    locale: 'zh-CN',
    timezoneId: 'Asia/Shanghai',
  });
  const page = await context.newPage();
  page.problems = [];
  page.on('pageerror', (err) => page.problems.push(err.message));
  page.on('console', (m) => {
    if (m.type() === 'error' && !m.text().startsWith('Failed to load resource')) page.problems.push(m.text());
  });
  if (pausedClock) {
    // The 5-second timer fires only when the test moves the clock on.
    const start = Date.now();
    await page.clock.install({ time: start });
    await page.clock.pauseAt(start + 1000);
  }
  return page;
}

async function closePage(page) {
  assert.deepEqual(page.problems, [], 'script errors or refused resources');
  await page.context().close();
}

const layerVisible = (page) => page.locator('#login-layer').isVisible();
const text = (page, selector) => page.locator(selector).innerText();
const cardValues = (page) => page.locator('.card .value').allInnerTexts();

async function login(page, password = PASSWORD) {
  await page.fill('#login-form [name=email]', EMAIL);
  await page.fill('#login-form [name=password]', password);
  await page.click('#login-form button');
}

async function loggedIn(page) {
  await login(page);
  await until('the login layer to go', async () => !(await layerVisible(page)));
  await until('the counters', async () => (await cardValues(page))[0] !== '-');
}

const LOCAL_TIME = /^\d{4}\/\d{1,2}\/\d{1,2} \d{2}:\d{2}:\d{2}$/;

test('login and the first cycle fill every panel; a failed cycle changes nothing', async () => {
  const page = await openPage(1280, { pausedClock: true });
  await page.goto(server.url + '/');
  assert.equal(await page.title(), 'TMX3 MQTT Logical');
  assert.equal(await page.getAttribute('html', 'lang'), 'zh-CN');
  await until('the login layer', () => layerVisible(page));
  assert.deepEqual(await cardValues(page), ['-', '-', '-', '-', '-']);

  await login(page, PASSWORD + 'x');
  await until('the login error', async () => (await text(page, '#login-error')) === '账号或密码错误');
  assert.ok(await layerVisible(page));

  // The clock stands still: what fills the page is the cycle the login runs.
  await login(page);
  await until('the login layer to go', async () => !(await layerVisible(page)));
  await until('the counters', async () => (await cardValues(page))[0] !== '-');
  assert.equal(await text(page, '#login-error'), '');
  assert.deepEqual(await cardValues(page), ['3', '2', '1', '1', '1']);
  assert.deepEqual(await page.locator('.card .label').allInnerTexts(),
    ['认证缓存', 'Kafka 接收', '处理成功', 'ACK 下发', '腐败/无效包']);

  const get = await apiSession(server.url);
  const devices = (await get('/api/admin/devices')).data;
  const rows = await page.locator('#devices tr').evaluateAll((trs) =>
    trs.map((tr) => [...tr.cells].map((td) => ({ text: td.innerText, cls: td.className }))));
  assert.deepEqual(rows.map((r) => r.map((c) => c.text).slice(0, 6)), [
    ['0000ABCD', '1/1', '1/1', '0', '0', '1/0'],
    ['1234ABCD', '0/0', '0/0', '0', '0', '0/1'],
  ]);
  assert.equal(rows[0][0].cls, 'mono');
  assert.deepEqual(rows[0][6], { text: 'OK', cls: 'ok' });
  assert.deepEqual(rows[1][6], { text: '- · ' + devices[1].last_error, cls: 'err' });
  assert.match(rows[0][7].text, LOCAL_TIME);
  // Local time of Shanghai (UTC+8, no daylight saving) on a 24-hour clock.
  const utcHour = new Date(devices[0].last_upstream_at).getUTCHours();
  assert.equal(Number(rows[0][7].text.split(' ')[1].slice(0, 2)), (utcHour + 8) % 24);
  assert.equal(rows[1][7].text, '-');

  const bad = (await get('/api/admin/bad-packets')).data;
  const items = await page.locator('#bad-packets .bad-item').evaluateAll((divs) =>
    divs.map((d) => [...d.children].map((c) => c.innerText)));
  assert.equal(items.length, 2);
  assert.deepEqual(items.map((i) => i[0].split(' · ')[1]), ['P0@2', 'P0@1'], 'newest first');
  assert.match(items[0][0].split(' · ')[0], LOCAL_TIME);
  assert.deepEqual(items[0].slice(1), [bad[1].reason, '01020304DEADBEEF']);
  assert.deepEqual(items[1].slice(1), ['Kafka key must be the 8-character uppercase DeviceID', '0A0B0C']);

  const links = await text(page, '#links');
  assert.match(links, /^MQTT下行：已连接\n连接：\d{4}\//);
  assert.match(links, /Kafka上行：(已连接|未连接)\n检查：.*\n最后消息：\d{4}\//);
  assert.match(links, /\nEMQX管理API：已配置$/);
  assert.equal(await page.locator('#links .ok').first().innerText(), '已连接');

  // A version key with markup shows as text, and makes no element.
  assert.match(await text(page, '#cache'), /^加载：\d{4}\/\S+ \S+｜版本：\{"<b>x<\/b>":1,"devices":3\}$/);
  assert.equal(await page.locator('b').count(), 0);

  // A cycle with a network failure among its calls leaves the screen as it
  // was, even where another call of it brought different data.
  const before = await text(page, '.page');
  await page.route('**/api/admin/overview', (route) => route.abort('failed'));
  await page.route('**/api/admin/devices', (route) =>
    route.fulfill({ status: 200, contentType: 'application/json', body: '{"data":[]}' }));
  const answered = page.waitForResponse('**/api/admin/devices');
  await page.clock.runFor(5000);
  await answered;
  await sleep(300);
  assert.equal(await text(page, '.page'), before);
  assert.ok(!(await layerVisible(page)));
  await page.unrouteAll();

  // Logging out brings the layer back over the values, which stay.
  const loggedOut = page.waitForResponse('**/api/admin/logout');
  await page.click('#logout');
  assert.equal((await loggedOut).request().postData(), '{}');
  await until('the login layer', () => layerVisible(page));
  assert.deepEqual(await cardValues(page), ['3', '2', '1', '1', '1']);
  const cycled = page.waitForResponse('**/api/admin/bad-packets');
  await page.clock.runFor(5000);
  await cycled;
  assert.ok(await layerVisible(page));
  await closePage(page);
});

test('a cycle asked before the login does not bring the login layer back', async () => {
  const page = await openPage(1280, { pausedClock: true });
  await page.goto(server.url + '/');
  await until('the login layer', () => layerVisible(page));
  // The next timed cycle is held until the login's own cycle has shown the
  // page; its answer is the 401 it was given before the login.
  let held;
  let holding;
  const asked = new Promise((resolve) => (holding = resolve));
  await page.route('**/api/admin/overview', (route) => {
    if (held === undefined) {
      held = route;
      holding();
    } else {
      route.continue();
    }
  });
  await page.clock.runFor(5000);
  await asked;
  await loggedIn(page);
  await held.fulfill({ status: 401, contentType: 'application/json', body: '{"error":"请登录"}' });
  await page.waitForTimeout(500);
  assert.equal(await layerVisible(page), false);
  await closePage(page);
});

test('online query: typed in lower case, asked in upper case, answered line by line', async () => {
  const page = await openPage(1280);
  await page.goto(server.url + '/');
  await loggedIn(page);
  const field = page.locator('#online-form [name=device_id]');
  const result = () => text(page, '#online-result');

  // "Querying" shows while the answer is held back.
  let release;
  const held = new Promise((resolve) => (release = resolve));
  await page.route('**/api/admin/online/**', async (route) => {
    await held;
    await route.continue();
  });
  await field.pressSequentially('0000abcd');
  assert.equal(await field.inputValue(), '0000ABCD');
  const asked = page.waitForRequest('**/api/admin/online/**');
  await page.click('#online-form button');
  assert.equal(new URL((await asked).url()).pathname, '/api/admin/online/0000ABCD');
  await until('the querying text', async () => (await result()) === '正在查询…');
  release();
  await until('the answer', async () => (await result()).startsWith('在线'));
  assert.equal(await result(), [
    '在线',
    'ClientID：tmx3-0000ABCD',
    'IP：10.1.2.3',
    '连接时间：2024/5/6 07:08:09',
    '断开时间：-',
    '节点：emqx@10.0.0.5',
    '协议：MQTT 4',
  ].join('\n'));
  assert.equal(await page.locator('#online-result .ok').innerText(), '在线');
  await page.unrouteAll();

  const cases = [
    // Known to the cache, unknown to the broker: only the client id comes back.
    { id: '1234abcd', lines: ['离线', 'ClientID：tmx3-1234ABCD', 'IP：-', '连接时间：-', '断开时间：-', '节点：-', '协议：-'],
      cls: 'err' },
    { id: '0000dead', lines: ['设备不在认证缓存'], cls: 'err' },
  ];
  for (const c of cases) {
    await field.fill(c.id);
    const answer = page.waitForResponse('**/api/admin/online/**');
    await page.click('#online-form button');
    await answer;
    await until(c.id, async () => (await result()) === c.lines.join('\n'));
    assert.equal(await page.locator('#online-result .' + c.cls).first().innerText(), c.lines[0], c.id);
  }
  await closePage(page);
});

test('test reply: bad input stays in the page, good input is posted with numbers', async () => {
  const page = await openPage(1280);
  await page.goto(server.url + '/');
  await loggedIn(page);
  const posted = [];
  page.on('request', (r) => {
    if (r.url().includes('/api/admin/downlink/')) posted.push(r);
  });
  const form = '#ack-form';
  async function fill(v) {
    await page.fill(form + ' [name=device_id]', v.device_id);
    await page.fill(form + ' [name=reply_frame]', v.reply_frame);
    await page.selectOption(form + ' [name=status]', v.status ?? '0');
    await page.fill(form + ' [name=message]', v.message ?? '');
  }

  assert.deepEqual(await page.locator(form + ' option').allInnerTexts(),
    ['OK (0)', 'ERR_PARAM (1)', 'ERR_NOT_READY (2)', 'ERR_UNSUPPORTED (7)', 'ERR_TIME_EXPIRED (8)', 'ERR_UNKNOWN (255)']);
  assert.equal(await page.locator(form + ' [name=status]').inputValue(), '0');
  assert.equal(await page.getAttribute(form + ' [name=message]', 'maxlength'), '160');

  const refused = [
    { device_id: '0000abcd', reply_frame: '1' },
    { device_id: '0000ABC', reply_frame: '1' },
    { device_id: '0000ABCG', reply_frame: '1' },
    { device_id: '', reply_frame: '1' },
    { device_id: '0000ABCD', reply_frame: '0' },
    { device_id: '0000ABCD', reply_frame: '-1' },
    { device_id: '0000ABCD', reply_frame: '' },
    { device_id: '0000ABCD', reply_frame: '1.5' },
  ];
  for (const v of refused) {
    await fill(v);
    await page.click(form + ' button');
    assert.equal(await page.locator(form).evaluate((f) => f.checkValidity()), false, JSON.stringify(v));
  }
  // Give a request that should not exist every chance to show up.
  await sleep(500);
  assert.equal(posted.length, 0, 'requests from refused forms');
  assert.equal(await text(page, '#ack-result'), '');

  const cases = [
    { input: { device_id: '8000BEEF', reply_frame: '7', status: '255', message: '联调 <i>测试</i>' },
      body: { device_id: '8000BEEF', reply_frame: 7, status: 255, message: '联调 <i>测试</i>' },
      result: '已发布到 downstream，QoS 0 / Retain=false', cls: 'ok' },
    { input: { device_id: '0000DEAD', reply_frame: '1' },
      body: { device_id: '0000DEAD', reply_frame: 1, status: 0, message: '' },
      result: 'device is not authorized', cls: 'err' },
  ];
  for (const c of cases) {
    await fill(c.input);
    const answer = page.waitForResponse('**/api/admin/downlink/register-response');
    await page.click(form + ' button');
    const res = await answer;
    assert.deepEqual(res.request().postDataJSON(), c.body);
    await until('the result line', async () => (await text(page, '#ack-result')) === c.result);
    assert.equal(await page.locator('#ack-result .' + c.cls).count(), 1);
  }

  // The published reply shows in the next cycle: a new downstream frame for
  // 8000BEEF, listed after the smaller DeviceIDs.
  await until('the reply in the device table', async () =>
    (await page.locator('#devices tr').last().innerText()).startsWith('8000BEEF\t0/0\t1/1'), 20000);
  assert.equal((await cardValues(page))[3], '2');
  assert.equal(posted.length, 2);
  await closePage(page);
});

test('layout: cards in a row and two columns above 900 px; two card columns, one main column at 900 px', async () => {
  const page = await openPage(1280);
  await page.goto(server.url + '/');
  await loggedIn(page);
  const boxes = () => page.evaluate(() => {
    const box = (e) => {
      const r = e.getBoundingClientRect();
      return { x: Math.round(r.x), y: Math.round(r.y), w: Math.round(r.width), bottom: Math.round(r.bottom) };
    };
    return {
      cards: [...document.querySelectorAll('.card')].map(box),
      columns: [...document.querySelectorAll('.main > .column')].map(box),
      page: box(document.querySelector('.page')),
      header: box(document.querySelector('header')),
      padding: parseFloat(getComputedStyle(document.querySelector('.page')).paddingLeft),
    };
  });

  // An answered online query, so that the pictures show one.
  await page.fill('#online-form [name=device_id]', '0000ABCD');
  await page.click('#online-form button');
  await until('the online answer', async () => (await text(page, '#online-result')).startsWith('在线'));

  const wide = await boxes();
  assert.equal(new Set(wide.cards.map((c) => c.y)).size, 1, 'five cards in one row');
  assert.equal(wide.columns[0].y, wide.columns[1].y, 'columns side by side');
  assert.ok(Math.abs(wide.columns[0].w - 2 * wide.columns[1].w) <= 16, 'left column twice as wide');
  assert.ok(wide.page.w <= 1260, 'content at most 1260 px wide');
  await page.screenshot({ path: path.join(ARTIFACTS, 'console-1280.png'), fullPage: true });

  await page.setViewportSize({ width: 901, height: 900 });
  const justWide = await boxes();
  assert.equal(new Set(justWide.cards.map((c) => c.y)).size, 1);
  assert.equal(justWide.columns[0].y, justWide.columns[1].y);

  for (const width of [900, 800]) {
    await page.setViewportSize({ width, height: 900 });
    const narrow = await boxes();
    const [a, b, c] = narrow.cards;
    assert.equal(a.y, b.y, width + ': first two cards in one row');
    assert.ok(c.y > a.y && c.x === a.x, width + ': third card starts the next row');
    assert.equal(new Set(narrow.cards.map((k) => k.x)).size, 2, width + ': two card columns');
    assert.ok(narrow.columns[1].y >= narrow.columns[0].bottom, width + ': main columns stacked');
    assert.equal(narrow.columns[0].w, narrow.columns[1].w, width + ': stacked columns equally wide');
    assert.ok(narrow.padding < justWide.padding, width + ': smaller page margin');
  }
  await page.screenshot({ path: path.join(ARTIFACTS, 'console-800.png'), fullPage: true });
  await closePage(page);
});

test('operator polish: bounded bad-packet list, one publish per click, fresh online results, phone hint, link reasons', async () => {
  const page = await openPage(1280);
  // 200 bad packets with long payloads stay inside their panel.
  const many = { data: Array.from({ length: 200 }, (_, i) => ({
    at: '2026-01-02T03:04:05Z', topic: 'iot/0001/0000ABCD/upstream', partition: 0, offset: i,
    reason: 'decode Envelope: invalid Protocol Buffers data', payload_hex: 'AB'.repeat(256) })) };
  await page.route('**/api/admin/bad-packets', (route) =>
    route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(many) }));
  await page.goto(server.url + '/');
  await loggedIn(page);
  await until('the bad packets', async () => (await page.locator('#bad-packets .bad-item').count()) === 200);
  const list = await page.locator('#bad-packets').evaluate((e) => ({ client: e.clientHeight, scroll: e.scrollHeight }));
  assert.ok(list.client <= 480 && list.scroll > list.client, JSON.stringify(list));
  assert.ok(await page.evaluate(() => document.documentElement.scrollHeight) < 2000, 'the page keeps its height');
  await page.unrouteAll();

  // A click while the test reply is in flight sends nothing more.
  const posted = [];
  let release;
  const held = new Promise((resolve) => (release = resolve));
  await page.route('**/api/admin/downlink/register-response', async (route) => {
    posted.push(route.request());
    await held;
    await route.continue();
  });
  await page.fill('#ack-form [name=device_id]', '8000BEEF');
  await page.fill('#ack-form [name=reply_frame]', '1');
  await page.click('#ack-form button');
  await until('the first request', async () => posted.length === 1);
  assert.ok(await page.locator('#ack-form button').isDisabled());
  await page.locator('#ack-form button').click({ force: true });
  await page.press('#ack-form [name=reply_frame]', 'Enter');
  release();
  await until('the result', async () => (await text(page, '#ack-result')) === '已发布到 downstream，QoS 0 / Retain=false');
  assert.ok(!(await page.locator('#ack-form button').isDisabled()));
  assert.equal(posted.length, 1);
  await page.unrouteAll();

  // An online result belongs to its DeviceID: editing the field clears it,
  // and a slower earlier answer never replaces a later one.
  const field = page.locator('#online-form [name=device_id]');
  const hint = await text(page, '#online-result');
  await field.fill('0000ABCD');
  await page.click('#online-form button');
  await until('the answer', async () => (await text(page, '#online-result')).startsWith('在线'));
  await field.fill('1234ABC');
  assert.equal(await text(page, '#online-result'), hint);
  await closePage(page);

  // On a phone the table scrolls sideways and says so; on a wide screen it does not need to.
  const phone = await openPage(390);
  await phone.route('**/api/admin/overview', async (route) => {
    const res = await route.fetch();
    const body = await res.json();
    if (body.services) body.services.mqtt = { connected: false, enabled: false };
    await route.fulfill({ response: res, json: body });
  });
  await phone.goto(server.url + '/');
  await loggedIn(phone);
  assert.ok(await phone.locator('#devices-hint').isVisible());
  assert.ok(await phone.locator('#devices-wrap').evaluate((e) => e.scrollWidth > e.clientWidth));
  // A switched-off link says why.
  assert.match(await text(phone, '#links'), /^MQTT下行：未启用\n（服务端未设置 MQTT_ENABLED=true）\nKafka上行：/);
  await phone.unrouteAll();
  await phone.screenshot({ path: path.join(ARTIFACTS, 'console-390.png'), fullPage: true });
  await phone.setViewportSize({ width: 1280, height: 900 });
  await until('no hint on a wide screen', async () => !(await phone.locator('#devices-hint').isVisible()));
  await closePage(phone);

  // A logged-in page whose first cycle fails says why its link panel is empty.
  const offline = await openPage(1280);
  const res = await fetch(server.url + '/api/admin/login', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ email: EMAIL, password: PASSWORD }),
  });
  const token = res.headers.get('set-cookie').split(';')[0].split('=').slice(1).join('=');
  await offline.context().addCookies([{ name: 'logical_admin', value: token, url: server.url }]);
  await offline.route('**/api/admin/overview', (route) => route.abort('failed'));
  await offline.goto(server.url + '/');
  await until('the reason', async () => (await text(offline, '#links')).startsWith('加载中…\n读取状态失败：'));
  await closePage(offline);
});

test('an expired session brings the login layer back without a reload', async () => {
  // A server of its own whose sessions last fifteen seconds, time enough for
  // the login and its first cycle on a slow machine (no Kafka: it would
  // join the first server's consumer group).
  const shortLived = await startServer('short-session', {
    ...peers.env,
    KAFKA_ENABLED: 'false',
    LOGICAL_ADMIN_SESSION_TTL: '15s',
  });
  try {
    const page = await openPage(1280);
    await page.goto(shortLived.url + '/');
    await loggedIn(page);
    const navigations = [];
    page.on('framenavigated', (f) => navigations.push(f.url()));
    await page.evaluate(() => (window.stillTheSamePage = true));
    // Whichever ends first, the token ("会话无效或已过期") or the cookie's
    // Max-Age ("请登录"), the next cycle gets a 401.
    await page.waitForResponse((r) => r.url().endsWith('/api/admin/overview') && r.status() === 401,
      { timeout: 60000 });
    await until('the login layer', () => layerVisible(page));
    assert.equal(await page.evaluate(() => window.stillTheSamePage), true);
    assert.deepEqual(navigations, []);
    assert.equal((await cardValues(page))[0], '3', 'the values stay under the layer');
    await closePage(page);
  } finally {
    await shortLived.stop();
  }
});
