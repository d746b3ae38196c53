// The chat page in headless Chromium against the real service on 127.0.0.1:3000.
//
// PARLEY_BINARY names the service binary; CHROMIUM (optional) the browser, else the chromium
// found on PATH.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { accessSync, constants } from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';

const kBase = 'http://127.0.0.1:3000';
const kPage = `${kBase}/api/web/`;
const kWait = 15_000;  // ms, for anything the page shows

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

async function openChat(viewport) {
  const context = await browser.newContext({ viewport });
  const page = await context.newPage();
  await page.goto(kPage);
  await page.locator('#status[data-state="open"]').waitFor({ timeout: kWait });
  return page;
}

// Waits until some element matching `selector` has exactly `text` as its text.
async function waitForText(page, selector, text) {
  await page.waitForFunction(
      ([sel, want]) => [...document.querySelectorAll(sel)].some((e) => e.textContent === want),
      [selector, text], { timeout: kWait });
}

test('two pages share the room: both show what one sends', async () => {
  const desk = await openChat({ width: 1280, height: 800 });
  const phone = await openChat({ width: 390, height: 780 });
  // The first page saw the second one join.
  await waitForText(desk, '#messages li.notice .text', 'New User joined the chat');

  const text = `<b>hello</b> & 'friends' ${Date.now()}`;
  await desk.fill('#message-input', text);
  await desk.press('#message-input', 'Enter');
  for (const page of [desk, phone]) await waitForText(page, '#messages li .text', text);
  assert.equal(await desk.locator('#messages li.mine .text').last().textContent(), text);
  assert.equal(await phone.locator('#messages li.mine').count(), 0);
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

test('the page shows a drop and reconnects by itself', async () => {
  const page = await openChat({ width: 800, height: 600 });
  await stopService();
  await page.locator('#status[data-state="closed"]').waitFor({ timeout: kWait });
  await startService();
  await page.locator('#status[data-state="open"]').waitFor({ timeout: kWait });
  const text = `back again ${Date.now()}`;
  await page.fill('#message-input', text);
  await page.press('#message-input', 'Enter');
  await waitForText(page, '#messages li .text', text);
  await page.context().close();
});
