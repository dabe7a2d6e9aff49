// The automation API driven the way a user's script would: fetch for the JSON calls and
// puppeteer-core over the DevTools address the start answers with. Prints one JSON report.
const net = require('node:net');
const puppeteer = require('puppeteer-core');

const { API_PORT, API_TOKEN, PROFILE_ID, ECHO_URL } = process.env;
const base = `http://127.0.0.1:${API_PORT}`;

async function call(method, path, { token = API_TOKEN, body } = {}) {
  const headers = {};
  if (token !== null) headers.Authorization = `Bearer ${token}`;
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  const response = await fetch(base + path, { method, headers, body });
  return { status: response.status, body: await response.json() };
}

// A body larger than the server takes: the answer comes before the body is sent.
function oversize() {
  return new Promise((resolve, reject) => {
    const socket = net.connect(Number(API_PORT), '127.0.0.1', () => {
      socket.write(`POST /profiles/${PROFILE_ID}/start HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer ${API_TOKEN}\r\n` +
                   'Content-Type: application/json\r\nContent-Length: 10000000\r\n\r\n{');
    });
    let data = '';
    socket.on('data', (chunk) => { data += chunk; });
    socket.on('end', () => {
      const [head, body] = data.split('\r\n\r\n');
      resolve({ status: Number(head.split(' ')[1]), body: JSON.parse(body) });
    });
    socket.on('error', reject);
  });
}

(async () => {
  const start = `/profiles/${PROFILE_ID}/start`;
  const report = {};
  report.no_token = await call('POST', start, { token: null });
  report.wrong_token = await call('POST', start, { token: 'f'.repeat(64) });
  report.after_refusals = await call('GET', `/profiles/${PROFILE_ID}`);
  report.malformed = await call('POST', start, { body: '{"automation": tru' });
  report.unknown = await call('POST', '/profiles/0000/start', { body: '{}' });
  report.oversize = await oversize();
  report.list = await call('GET', '/profiles');
  report.start = await call('POST', start, { body: JSON.stringify({ automation: true }) });
  console.log('STARTED');
  if (report.start.status === 200) {
    const browser = await puppeteer.connect({ browserWSEndpoint: report.start.body.ws_endpoint, defaultViewport: null });
    const page = await browser.newPage();
    await page.goto(ECHO_URL, { timeout: 30000 });
    report.seen = await page.$eval('#seen', (element) => element.textContent);
    await browser.disconnect();
  }
  report.again = await call('POST', start, { body: '{}' });
  report.stop = await call('POST', `/profiles/${PROFILE_ID}/stop`);
  report.after_stop = await call('GET', `/profiles/${PROFILE_ID}`);
  console.log(JSON.stringify(report));
})().catch((error) => {
  console.log(JSON.stringify({ failure: String(error && error.stack || error) }));
  process.exit(1);
});
