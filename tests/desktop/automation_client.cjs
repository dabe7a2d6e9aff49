// The automation API driven the way a user's script would: fetch for the JSON calls, and
// puppeteer-core and playwright-core over the DevTools addresses the API answers with. Prints
// one JSON report.
const net = require('node:net');
const puppeteer = require('puppeteer-core');
const { chromium } = require('playwright-core');

const { API_PORT, API_TOKEN, PROFILE_ID, ECHO_URL } = process.env;
const base = `http://127.0.0.1:${API_PORT}`;

async function call(method, path, { token = API_TOKEN, body } = {}) {
  const headers = {};
  if (token !== null) headers.Authorization = `Bearer ${token}`;
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  const response = await fetch(base + path, { method, headers, body });
  return { status: response.status, body: await response.json() };
}

// Bytes as they are, for what fetch will not send: a body larger than the server takes, a
// foreign Host, a WebSocket upgrade. The status line and the JSON body of the answer.
function raw(head, tail = '') {
  return new Promise((resolve, reject) => {
    const socket = net.connect(Number(API_PORT), '127.0.0.1', () => socket.write(head + '\r\n' + tail));
    let data = '';
    socket.on('data', (chunk) => { data += chunk; });
    socket.on('end', () => {
      const [status, body] = data.split('\r\n\r\n');
      resolve({ status: Number(status.split(' ')[1]), body: body ? JSON.parse(body) : null });
    });
    socket.on('error', reject);
  });
}

const upgrade = (path) => raw(`GET ${path} HTTP/1.1\r\nHost: 127.0.0.1:${API_PORT}\r\nConnection: Upgrade\r\n` +
                              'Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n');
const pathOf = (endpoint) => new URL(endpoint).pathname;
const within = (promise, ms) => Promise.race([promise, new Promise((resolve) => setTimeout(() => resolve('timed out'), ms))]);

async function pageThroughPuppeteer(endpoint, url) {
  const browser = await puppeteer.connect({ browserWSEndpoint: endpoint, defaultViewport: null });
  const page = await browser.newPage();
  await page.goto(url, { timeout: 30000 });
  return { browser, page };
}

(async () => {
  const start = `/profiles/${PROFILE_ID}/start`;
  const stop = `/profiles/${PROFILE_ID}/stop`;
  const report = {};
  report.no_token = await call('POST', start, { token: null });
  report.wrong_token = await call('POST', start, { token: 'f'.repeat(64) });
  report.after_refusals = await call('GET', `/profiles/${PROFILE_ID}`);
  report.malformed = await call('POST', start, { body: '{"automation": tru' });
  report.unknown = await call('POST', '/profiles/0000/start', { body: '{}' });
  report.oversize = await raw(`POST ${start} HTTP/1.1\r\nHost: 127.0.0.1:${API_PORT}\r\nAuthorization: Bearer ${API_TOKEN}\r\n` +
                              'Content-Type: application/json\r\nContent-Length: 10000000\r\n', '{');
  report.foreign_host = await raw(`GET /profiles HTTP/1.1\r\nHost: evil.example\r\nAuthorization: Bearer ${API_TOKEN}\r\n`);
  report.list = await call('GET', '/profiles');
  report.not_running = await call('POST', `/profiles/${PROFILE_ID}/automation`);
  report.start = await call('POST', start, { body: JSON.stringify({ automation: true }) });
  console.log('STARTED');
  if (report.start.status === 200) {
    const endpoint = report.start.body.ws_endpoint;
    report.endpoint = endpoint;
    const { browser, page } = await pageThroughPuppeteer(endpoint, ECHO_URL + 'puppeteer');
    report.seen = await page.$eval('#seen', (element) => element.textContent);
    report.puppeteer_webdriver = await page.evaluate(() => navigator.webdriver);

    // A second client at once, through an address of its own.
    report.grant = await call('POST', `/profiles/${PROFILE_ID}/automation`);
    const playwright = await chromium.connectOverCDP(report.grant.body.ws_endpoint);
    const other = await playwright.contexts()[0].newPage();
    await other.goto(ECHO_URL + 'playwright', { timeout: 30000 });
    report.playwright_webdriver = await other.evaluate(() => navigator.webdriver);
    report.puppeteer_meanwhile = await page.evaluate(() => 1 + 1);

    report.wrong_secret = await upgrade(pathOf(endpoint).replace(/[0-9a-f]$/, (c) => (c === '0' ? '1' : '0')));
    report.again = await call('POST', start, { body: '{}' });
    // Stopped while both are attached: their connections close.
    const closed = new Promise((resolve) => browser.once('disconnected', () => resolve('closed')));
    const playwrightClosed = new Promise((resolve) => playwright.once('disconnected', () => resolve('closed')));
    report.stop = await call('POST', stop);
    report.puppeteer_after_stop = await within(closed, 15000);
    report.playwright_after_stop = await within(playwrightClosed, 15000);
    report.expired_secret = await upgrade(pathOf(endpoint));
  }
  report.after_stop = await call('GET', `/profiles/${PROFILE_ID}`);

  // A profile started without automation gets its address later; its page sees no automation either.
  report.plain_start = await call('POST', start, { body: '{}' });
  if (report.plain_start.status === 200) {
    report.later = await call('POST', `/profiles/${PROFILE_ID}/automation`);
    const { browser, page } = await pageThroughPuppeteer(report.later.body.ws_endpoint, ECHO_URL + 'plain');
    report.plain_webdriver = await page.evaluate(() => navigator.webdriver);
    await browser.disconnect();
    report.plain_stop = await call('POST', stop);
  }
  console.log(JSON.stringify(report));
})().catch((error) => {
  console.log(JSON.stringify({ failure: String(error && error.stack || error) }));
  process.exit(1);
});
