// The chat page in headless Chromium against the real service on 127.0.0.1:3000, directly and
// under the sub-path /chat/ of Debian's nginx (tests/deploy/run_nginx, port 8080).
//
// PARLEY_BINARY names the service binary; CHROMIUM (optional) the browser, else the chromium
// found on PATH.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { accessSync, constants, mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const kBase = 'http://127.0.0.1:3000';
const kPage = `${kBase}/api/web/`;
const kWait = 15_000;  // ms, for anything the page shows
const kProxy = 'http://127.0.0.1:8080';
const kRunNginx = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'deploy', 'run_nginx');
const kJoin = 'New User joined the chat';

function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const candidate = path.join(dir, name);
      try {
        accessSync(candidate, constants.X_OK);
        return candidate;
      } catch {}
    }
  }
  throw new Error('no chromium on PATH (scripts/install-deps --browser installs it)');
}

let service = null;
let serviceLog = '';

// Starts the service and waits until it has bound the port (its banner names it) and answers.
async function startService() {
  const binary = process.env.PARLEY_BINARY;
  assert.ok(binary, 'PARLEY_BINARY must name the service binary');
  const child = spawn(binary, [], { stdio: ['ignore', 'pipe', 'pipe'] });
  let exited = null;
  let banner = false;
  child.on('exit', (code, signal) => { exited = { code, signal }; });
  // Drain its console so that it never waits for the pipe; keep the tail for failure messages.
  const keep = (chunk) => { serviceLog = (serviceLog + chunk).slice(-4000); };
  child.stdout.on('data', (chunk) => {
    if (String(chunk).includes(':3000')) banner = true;
    keep(chunk);
  });
  child.stderr.on('data', keep);
  const deadline = Date.now() + 30_000;
  for (;;) {
    // A service that cannot bind (port 3000 taken by another process) ends with the fatal line.
    if (exited) throw new Error(`service ended (${JSON.stringify(exited)}):\n${serviceLog}`);
    if (banner) {
      try {
        const answer = await fetch(kPage, { method: 'HEAD' });
        if (answer.status === 200) break;
      } catch {}
    }
    if (Date.now() > deadline) throw new Error(`service did not answer:\n${serviceLog}`);
    await new Promise((r) => setTimeout(r, 100));
  }
  service = child;
}

async function stopService() {
  if (!service) return;
  const child = service;
  service = null;
  if (child.exitCode !== null || child.signalCode !== null) return;
  const gone = new Promise((resolve) => child.once('exit', resolve));
  child.kill('SIGTERM');
  await gone;
}

let browser = null;

before(async () => {
  await startService();
  const asRoot = process.getuid?.() === 0;
  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
                '--disable-background-networking', '--disable-component-update', '--disable-sync'];
  if (asRoot) args.push('--no-sandbox');  // Chromium refuses to start as root with its sandbox
  // launch() gives the browser a fresh, empty user data directory of its own and removes it after.
  browser = await chromium.launch({
    executablePath: findChromium(),
    headless: true,
    chromiumSandbox: !asRoot,
    args,
  });
});

after(async () => {
  await browser?.close();
  await stopService();
});

// With `fakeClock`, the page's timers and Date run on a clock the test can pause (page.clock):
// time flows as usual until then.
async function openChat(viewport, url = kPage, options = {}, { fakeClock = false } = {}) {
  const context = await browser.newContext({ viewport, ...options });
  if (fakeClock) await context.clock.install();
  const page = await context.newPage();
  await page.goto(url);
  await page.locator('#status[data-state="open"]').waitFor({ timeout: kWait });
  // Its own join notice comes first once it is connected.
  await waitForText(page, '#messages li.notice .text', 'You joined');
  return page;
}

// Waits until some element matching `selector` has exactly `text` as its text.
async function waitForText(page, selector, text) {
  await page.waitForFunction(
      ([sel, want]) => [...document.querySelectorAll(sel)].some((e) => e.textContent === want),
      [selector, text], { timeout: kWait });
}

// The sender line and the text of the message holding `text`, once it is shown.
async function messageWith(page, text) {
  await waitForText(page, '#messages li.message .text', text);
  return page.evaluate((want) => {
    const item = [...document.querySelectorAll('#messages li.message')]
        .find((li) => li.querySelector('.text').textContent === want);
    return { from: item.querySelector('.from').textContent, mine: item.classList.contains('mine') };
  }, text);
}

async function say(page, text) {
  await page.fill('#message-input', text);
  await page.press('#message-input', 'Enter');
}

let accounts = 0;

// Registers an account through the service (`base` is where the service is reached) and logs in
// through the page's form; resolves once the page shows the name.
async function signIn(page, name, base = kBase) {
  const login = `user${++accounts}x${Date.now()}`;
  const answer = await fetch(`${base}/api/auth/register`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ username: name, loginname: login, password: 'pw' }),
  });
  assert.equal(answer.status, 200);
  if (await page.locator('#account-toggle').isVisible()) await page.click('#account-toggle');
  await page.click('#tab-login');
  await page.fill('#login-name', login);
  await page.fill('#login-password', 'pw');
  await page.click('#login-form button[type="submit"]');
  await waitForText(page, '#who', `Signed in as ${name}`);
}

test('two pages share the room: both show what one sends', async () => {
  const desk = await openChat({ width: 1280, height: 800 });
  const phone = await openChat({ width: 390, height: 780 });
  // The first page saw the second one join.
  await waitForText(desk, '#messages li.notice .text', kJoin);

  const text = `<b>hello</b> & 'friends' ${Date.now()}`;
  await say(desk, text);
  for (const page of [desk, phone]) await waitForText(page, '#messages li .text', text);
  assert.equal(await desk.locator('#messages li.mine .text').last().textContent(), text);
  assert.equal(await phone.locator('#messages li.mine').count(), 0);
  // Nobody is signed in: the text goes out plain, and the other page cannot name its sender.
  assert.deepEqual(await messageWith(desk, text), { from: 'You', mine: true });
  assert.deepEqual(await messageWith(phone, text), { from: 'Unknown sender', mine: false });
  // Message text is shown as text, never as markup.
  assert.equal(await phone.locator('#messages b').count(), 0);
  assert.equal(await desk.inputValue('#message-input'), '');

  const reply = `reply from the phone ${Date.now()}`;
  await phone.fill('#message-input', reply);
  await phone.click('#send');
  for (const page of [desk, phone]) await waitForText(page, '#messages li .text', reply);

  // The phone-sized layout fits its window: nothing scrolls sideways.
  const overflow = await phone.evaluate(
      () => document.documentElement.scrollWidth - document.documentElement.clientWidth);
  assert.ok(overflow <= 0, `page is ${overflow}px wider than the phone window`);

  await desk.context().close();
  await phone.context().close();
});

test('two signed-in users see each other\'s names; other forms show as they came', async () => {
  const ada = await openChat({ width: 1280, height: 800 });
  const bob = await openChat({ width: 390, height: 780 });
  await signIn(ada, 'Ada <Lovelace>');
  await signIn(bob, 'Bob');

  const hello = `hello Bob\nsecond line ${Date.now()}`;
  await say(ada, hello);
  assert.deepEqual(await messageWith(bob, hello), { from: 'Ada <Lovelace>', mine: false });
  assert.deepEqual(await messageWith(ada, hello), { from: 'You (Ada <Lovelace>)', mine: true });
  const reply = `hi Ada ${Date.now()}`;
  await say(bob, reply);
  assert.deepEqual(await messageWith(ada, reply), { from: 'Bob', mine: false });

  // The name travels in the text itself, as a raw client sees it.
  const seen = await ada.evaluate(() => new Promise((resolve) => {
    const ws = new WebSocket(new URL('ws', location.href.replace(/^http/, 'ws')));
    ws.onmessage = (event) => {
      if (event.data.startsWith('{')) { resolve(event.data); ws.close(); }
    };
    ws.onopen = () => ws.send(JSON.stringify({ name: 'Raw', text: 'from a script' }));
  }));
  assert.equal(seen, '{"name":"Raw","text":"from a script"}');
  assert.deepEqual(await messageWith(bob, 'from a script'), { from: 'Raw', mine: false });

  // Texts in any other form, even JSON-like, are shown exactly as they came, from nobody known.
  for (const other of ['plain words', '{"name":7,"text":"x"}', '{"text":"no name"}', '{broken']) {
    await ada.evaluate((text) => new Promise((resolve) => {
      const ws = new WebSocket(new URL('ws', location.href.replace(/^http/, 'ws')));
      ws.onopen = () => { ws.send(text); setTimeout(() => { ws.close(); resolve(); }, 100); };
    }), other);
    assert.deepEqual(await messageWith(bob, other), { from: 'Unknown sender', mine: false });
  }
  await ada.context().close();
  await bob.context().close();
});

test('sign-out forgets the name and the cookie; a 401 clears the state', async () => {
  const page = await openChat({ width: 1280, height: 800 });
  const other = await openChat({ width: 1280, height: 800 });
  await signIn(page, 'Cleo');
  await page.getByRole('button', { name: 'Sign out', exact: true }).click();
  await waitForText(page, '#who', 'Not signed in');
  assert.ok(await page.locator('#sign-out').isHidden());
  const cookies = await page.context().cookies();
  assert.equal(cookies.filter((c) => c.name === 'session-token').length, 0);
  // Signed out, its texts carry no name.
  const text = `anonymous now ${Date.now()}`;
  await say(page, text);
  assert.deepEqual(await messageWith(other, text), { from: 'Unknown sender', mine: false });

  // The service no longer knows the session (here: the cookie is gone): Check signs the page out.
  await signIn(page, 'Dan');
  await page.context().clearCookies();
  await page.click('#whoami');
  await waitForText(page, '#who', 'Not signed in');
  await waitForText(page, '#signed-state', 'Not signed in');
  const result = await page.locator('#account-result').textContent();
  assert.match(result, /^401 Unauthorized/);
  await page.context().close();
  await other.context().close();
});

test('input: Enter sends, Shift+Enter breaks the line, blank is not sent, nothing is cut', async () => {
  const page = await openChat({ width: 1280, height: 800 });
  assert.equal(await page.evaluate(() => document.activeElement.id), 'message-input');

  await page.fill('#message-input', '   \n\t ');
  assert.ok(await page.locator('#send').isDisabled());
  await page.press('#message-input', 'Enter');
  assert.equal(await page.locator('#messages li.message').count(), 0);

  await page.fill('#message-input', '');
  await page.keyboard.type('first');
  await page.keyboard.press('Shift+Enter');
  await page.keyboard.type('second');
  assert.equal(await page.inputValue('#message-input'), 'first\nsecond');
  await page.keyboard.press('Enter');
  await waitForText(page, '#messages li.mine .text', 'first\nsecond');

  // A paste over the service's 4 MiB bound stays whole, and the page says why it is not sent.
  const big = 'é'.repeat(2 * 1024 * 1024 + 1);  // 4 MiB + 2 bytes in UTF-8
  await page.fill('#message-input', big);
  assert.equal((await page.inputValue('#message-input')).length, big.length);
  assert.ok(await page.locator('#send').isDisabled());
  assert.match(await page.locator('#composer-note').textContent(),
               /^Too long to send: 4,194,306 bytes; a message may have up to 4,194,304 bytes/);
  // At the bound it goes.
  const fits = 'x'.repeat(4 * 1024 * 1024);
  await page.fill('#message-input', fits);
  assert.ok(await page.locator('#send').isEnabled());
  await page.fill('#message-input', '');
  await page.context().close();
});

test('controls have their names, and the account tabs follow the tab pattern', async () => {
  const page = await openChat({ width: 1280, height: 800 });
  for (const [role, name] of [['textbox', 'Message'], ['button', 'Send'],
                              ['textbox', 'Login name'], ['textbox', 'Password'],
                              ['button', 'Log in'], ['tab', 'Log in'], ['tab', 'Register']]) {
    assert.equal(await page.getByRole(role, { name, exact: true }).count(), 1, `${role} ${name}`);
  }
  const login = page.getByRole('tab', { name: 'Log in', exact: true });
  const register = page.getByRole('tab', { name: 'Register', exact: true });
  assert.equal(await page.locator('[role="tablist"]').count(), 1);
  assert.equal(await login.getAttribute('aria-selected'), 'true');
  assert.equal(await login.getAttribute('tabindex'), null);
  assert.equal(await register.getAttribute('tabindex'), '-1');
  assert.equal(await page.getByRole('tabpanel').getAttribute('aria-labelledby'), 'tab-login');

  await login.focus();
  await page.keyboard.press('ArrowRight');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'tab-register');
  assert.equal(await register.getAttribute('aria-selected'), 'true');
  assert.equal(await register.getAttribute('tabindex'), '0');
  assert.equal(await login.getAttribute('tabindex'), '-1');
  assert.equal(await page.getByRole('tabpanel').getAttribute('aria-labelledby'), 'tab-register');
  for (const [role, name] of [['textbox', 'Display name'], ['textbox', 'Login name'],
                              ['textbox', 'Password'], ['button', 'Register']]) {
    assert.equal(await page.getByRole(role, { name, exact: true }).count(), 1, `${role} ${name}`);
  }
  await page.keyboard.press('ArrowRight');  // wraps around
  assert.equal(await login.getAttribute('aria-selected'), 'true');
  await page.keyboard.press('End');
  assert.equal(await register.getAttribute('aria-selected'), 'true');
  await page.keyboard.press('Home');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'tab-login');

  await signIn(page, 'Eve');
  assert.equal(await page.getByRole('button', { name: 'Sign out', exact: true }).count(), 1);
  await page.context().close();
});

// The lowest contrast ratio of any visible, enabled text on the page against the background it
// is drawn on (WCAG 2 relative luminance), with where it is.
async function lowestContrast(page) {
  return page.evaluate(() => {
    const channels = (color) => color.match(/[\d.]+/g).map(Number);
    const luminance = ([r, g, b]) => {
      const lin = (c) => { c /= 255; return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4; };
      return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
    };
    const background = (element) => {
      for (let e = element; e; e = e.parentElement) {
        const c = channels(getComputedStyle(e).backgroundColor);
        if (c.length < 4 || c[3] > 0) return c;  // the page uses no translucent backgrounds
      }
      return [255, 255, 255];
    };
    let lowest = { ratio: Infinity, where: '' };
    const note = (color, element, where) => {
      const [a, b] = [luminance(channels(color)), luminance(background(element))];
      const ratio = (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
      if (ratio < lowest.ratio) lowest = { ratio, where };
    };
    // Placeholders are text too.
    for (const field of document.querySelectorAll('[placeholder]')) {
      if (field.getClientRects().length && field.value === '') {
        note(getComputedStyle(field, '::placeholder').color, field, `placeholder of #${field.id}`);
      }
    }
    for (const element of document.querySelectorAll('body *')) {
      const ownText = [...element.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim());
      if (!ownText || element.closest('[disabled]') || !element.getClientRects().length) continue;
      const style = getComputedStyle(element);
      if (style.visibility === 'hidden') continue;
      note(style.color, element, `${element.tagName}#${element.id}.${element.className}: ` +
                                 element.textContent.trim().slice(0, 40));
    }
    return lowest;
  });
}

test('text contrast is at least 4.5:1 in the light and the dark theme', async () => {
  for (const colorScheme of ['light', 'dark']) {
    const page = await openChat({ width: 1280, height: 800 }, kPage, { colorScheme });
    const other = await openChat({ width: 1280, height: 800 }, kPage, { colorScheme });
    await say(other, 'from elsewhere');
    await say(page, 'my own');
    await waitForText(page, '#messages li.message .text', 'from elsewhere');
    await waitForText(page, '#messages li.mine .text', 'my own');
    // A refusal, then a success, in the account result.
    await page.fill('#login-name', 'nobody-here');
    await page.fill('#login-password', 'x');
    await page.click('#login-form button[type="submit"]');
    await waitForText(page, '#account-result', "couldn't log user in");
    const refused = await lowestContrast(page);
    await signIn(page, 'Fay');
    await page.click('#whoami');
    await waitForText(page, '#account-result', 'You are Fay');
    const signed = await lowestContrast(page);
    for (const lowest of [refused, signed]) {
      assert.ok(lowest.ratio >= 4.5, `${colorScheme}: ${lowest.ratio.toFixed(2)}:1 at ${lowest.where}`);
    }
    await page.context().close();
    await other.context().close();
  }
});

test('register and log in through the forms, then show the name', async () => {
  const page = await openChat({ width: 1280, height: 800 });
  const login = `ada${Date.now()}`;
  const name = 'Ada <Lovelace>';
  await page.click('#tab-register');
  await page.fill('#reg-username', name);
  await page.fill('#reg-loginname', login);
  await page.fill('#reg-password', 'correct horse');
  await page.click('#register-form button[type="submit"]');
  await waitForText(page, '#account-result',
                    'User registered successfully, please check your inbox & proceed to login.');

  // Registering again shows the service's refusal.
  await page.click('#tab-register');
  await page.fill('#reg-password', 'correct horse');
  await page.click('#register-form button[type="submit"]');
  await waitForText(page, '#account-result', "couldn't register user");

  await page.click('#tab-login');
  await page.fill('#login-name', login);
  await page.fill('#login-password', 'wrong');
  await page.click('#login-form button[type="submit"]');
  await waitForText(page, '#account-result', "couldn't log user in");

  await page.fill('#login-password', 'correct horse');
  await page.click('#login-form button[type="submit"]');
  await waitForText(page, '#account-result', 'Success!!!!!');
  await waitForText(page, '#signed-name', name);
  await waitForText(page, '#who', `Signed in as ${name}`);
  await page.context().close();
});

test('the page marks a drop, offers Retry now, and marks the link regained', async () => {
  const page = await openChat({ width: 800, height: 600 }, kPage, {}, { fakeClock: true });
  // Every connection attempt the page makes, in order.
  const tries = [];
  page.on('websocket', (ws) => tries.push(ws));
  await signIn(page, 'Hal');
  // From here on the page's own retries come only when the test moves its clock, so that no try
  // of its own can race the ones this test counts, however slow the machine.
  await page.clock.pauseAt(Date.now() + 1000);
  await stopService();
  await page.locator('#status[data-state="closed"]').waitFor({ timeout: kWait });
  await waitForText(page, '#messages li.notice .text',
                    'Connection lost. Retrying by itself; Retry now tries at once.');
  assert.ok(await page.getByRole('button', { name: 'Retry now', exact: true }).isVisible());
  // The countdown is no live region: screen readers hear of the drop once, from the list.
  assert.equal(await page.locator('#status').getAttribute('aria-live'), null);
  assert.equal(await page.locator('#status').getAttribute('role'), null);
  assert.equal(await page.locator('#messages').getAttribute('role'), 'log');

  // Each try the page makes by itself while the service is down fails, and the wait before the
  // next one grows; let its clock run out each wait until that is 6 s or more.
  const shownWait = async () =>
    Number(/retrying in (\d+) s/.exec(await page.locator('#status').textContent())[1]);
  let waits = [await shownWait()];
  while (waits.at(-1) < 6) {
    assert.ok(waits.length <= 6, `the wait does not grow: ${waits}`);
    const next = page.waitForEvent('websocket', { timeout: kWait });
    await page.clock.runFor(waits.at(-1) * 1000);
    await next;
    await page.locator('#status[data-state="closed"]').waitFor({ timeout: kWait });
    waits.push(await shownWait());
  }
  for (let i = 1; i < waits.length; ++i) assert.ok(waits[i] >= waits[i - 1], `${waits}`);

  // The service is back while the page still waits: Retry now tries at once, and that try is the
  // one that connects (the page's clock stands still, so it made no try of its own).
  await startService();
  assert.equal(await page.locator('#status').getAttribute('data-state'), 'closed');
  const before = tries.length;
  const clicked = page.waitForEvent('websocket', { timeout: kWait });
  await page.getByRole('button', { name: 'Retry now', exact: true }).click();
  const retry = await clicked;
  await page.locator('#status[data-state="open"]').waitFor({ timeout: kWait });
  assert.equal(tries.length, before + 1, 'more than one try after Retry now');
  assert.ok(!retry.isClosed());
  await page.clock.resume();
  await waitForText(page, '#messages li.notice .text', 'Connection regained');
  assert.ok(await page.locator('#retry').isHidden());
  // The restarted service knows no accounts: the page no longer claims a name.
  await waitForText(page, '#who', 'Not signed in');
  assert.equal(await page.locator('#messages li.notice .text', { hasText: 'Connection lost' }).count(), 1);
  // Its join after reconnecting is its own again.
  assert.equal(await page.locator('#messages li.notice .text', { hasText: 'You joined' }).count(), 2);
  const text = `back again ${Date.now()}`;
  await say(page, text);
  await waitForText(page, '#messages li .text', text);
  await page.context().close();
});

// nginx from tests/deploy/run_nginx with the repository's configuration, in a folder of its own.
async function startNginx() {
  const folder = mkdtempSync(path.join(os.tmpdir(), 'parley-nginx-'));
  const child = spawn(kRunNginx, ['8080', folder], { stdio: ['ignore', 'ignore', 'pipe'] });
  let log = '';
  child.stderr.on('data', (chunk) => { log += chunk; });
  const deadline = Date.now() + 20_000;
  for (;;) {
    if (child.exitCode !== null) throw new Error(`nginx ended: ${log}`);
    try {
      if ((await fetch(`${kProxy}/chat/`, { redirect: 'manual' })).status === 302) break;
    } catch {}
    if (Date.now() > deadline) throw new Error(`nginx did not answer: ${log}`);
    await new Promise((r) => setTimeout(r, 100));
  }
  return async () => {
    const gone = new Promise((resolve) => child.once('exit', resolve));
    child.kill('SIGTERM');
    await gone;
    rmSync(folder, { recursive: true, force: true });
  };
}

test('under the sub-path /chat/ of nginx, everything the page asks for stays under it', async () => {
  const stopNginx = await startNginx();
  try {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    const page = await context.newPage();
    const asked = [];
    page.on('request', (request) => asked.push(request.url()));
    page.on('websocket', (ws) => asked.push(ws.url()));
    await page.goto(`${kProxy}/chat/`);
    assert.equal(page.url(), `${kProxy}/chat/api/web/`);
    await page.locator('#status[data-state="open"]').waitFor({ timeout: kWait });
    await waitForText(page, '#messages li.notice .text', 'You joined');
    await signIn(page, 'Gus', `${kProxy}/chat`);
    const direct = await openChat({ width: 1280, height: 800 });
    const text = `through the proxy ${Date.now()}`;
    await say(page, text);
    assert.deepEqual(await messageWith(direct, text), { from: 'Gus', mine: false });
    assert.deepEqual(await messageWith(page, text), { from: 'You (Gus)', mine: true });

    assert.ok(asked.some((url) => url === 'ws://127.0.0.1:8080/chat/api/web/ws'), asked.join('\n'));
    assert.ok(asked.some((url) => url === `${kProxy}/chat/api/auth/login`), asked.join('\n'));
    for (const url of asked) {
      assert.ok(url.startsWith(`${kProxy}/chat/`) || url.startsWith('ws://127.0.0.1:8080/chat/'),
                `asked outside the sub-path: ${url}`);
    }
    await context.close();
    await direct.context().close();
  } finally {
    await stopNginx();
  }
});
