'use strict';
// Peer chat relay on the `ws` package, doing the chat room's job: every text a client sends goes
// to every connected client, the sender included, and every newcomer is announced to all with the
// join notice. Usage: node ws_relay.js PORT

const { WebSocketServer, WebSocket } = require('ws');

const port = Number(process.argv[2] || 3002);
const kJoinNotice = 'New User joined the chat';

const wss = new WebSocketServer({
  host: '127.0.0.1',
  port,
  path: '/api/web/ws',
  backlog: 4096,
  perMessageDeflate: false,
  maxPayload: 4 * 1024 * 1024,
});

function broadcast(data, isBinary) {
  for (const client of wss.clients) {
    if (client.readyState === WebSocket.OPEN) client.send(data, { binary: isBinary });
  }
}

wss.on('connection', (ws) => {
  ws.on('message', (data, isBinary) => broadcast(data, isBinary));
  ws.on('error', () => {});
  broadcast(kJoinNotice, false);
});

wss.on('listening', () => console.log(`ws relay listening on 127.0.0.1:${port}`));
wss.on('error', (e) => {
  console.error(`ws relay: ${e.message}`);
  process.exit(1);
});
