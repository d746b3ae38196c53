'use strict';
// Peer chat relay on the native build of @trufflesuite/uws-js-unofficial, doing the chat room's
// job with its publish/subscribe: every client subscribes to one topic, every text is published
// to it (the sender included), and every newcomer is announced to all with the join notice.
//
// The package's entry point silently falls back to a slow JavaScript version when its native
// addon does not load; this relay loads the addon for this Node version and platform directly and
// exits with an error when it cannot. Usage: node uws_relay.js PORT

const fs = require('fs');
const path = require('path');

const port = Number(process.argv[2] || 3003);
const kJoinNotice = 'New User joined the chat';
const kTopic = 'room';

function loadNative() {
  const pkgDir = path.dirname(require.resolve('@trufflesuite/uws-js-unofficial/package.json'));
  const name = `uws_${process.platform}_${process.arch}_${process.versions.modules}.node`;
  const file = path.join(pkgDir, 'binaries', name);
  if (!fs.existsSync(file)) {
    const have = fs.readdirSync(path.join(pkgDir, 'binaries')).join(', ');
    console.error(`uws relay: no native build ${name} for Node ${process.version}; the package has: ${have}`);
    process.exit(1);
  }
  try {
    return require(file);
  } catch (e) {
    console.error(`uws relay: cannot load ${file}: ${e.message}`);
    process.exit(1);
  }
}

const uws = loadNative();
if (typeof uws.App !== 'function') {
  console.error('uws relay: the native module has no App');
  process.exit(1);
}

const app = uws.App();
app.ws('/api/web/ws', {
  compression: uws.DISABLED,
  maxPayloadLength: 4 * 1024 * 1024,
  idleTimeout: 0,
  // Large enough that no subscriber is skipped: the relay's job is every text to every client.
  maxBackpressure: 16 * 1024 * 1024,
  open: (ws) => {
    ws.subscribe(kTopic);
    app.publish(kTopic, kJoinNotice, false);
  },
  message: (ws, message, isBinary) => {
    app.publish(kTopic, message, isBinary);
  },
});
app.listen('127.0.0.1', port, (token) => {
  if (!token) {
    console.error(`uws relay: cannot listen on 127.0.0.1:${port}`);
    process.exit(1);
  }
  console.log(`uws relay (native ${process.versions.modules}) listening on 127.0.0.1:${port}`);
});
