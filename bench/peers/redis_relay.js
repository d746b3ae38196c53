'use strict';
// Peer chat relay for several processes, built the way it is usually done today: `ws` for the
// clients and Redis pub/sub (ioredis) between the processes. Every text a client sends, and the
// join notice of every newcomer, is published on one channel; every process subscribes and sends
// what arrives to all of its own clients, the sender included.
// Usage: node redis_relay.js PORT REDIS_SOCKET_PATH

const { WebSocketServer, WebSocket } = require('ws');
const Redis = require('ioredis');

const port = Number(process.argv[2] || 3004);
const socketPath = process.argv[3];
const kJoinNotice = 'New User joined the chat';
const kChannel = 'parley:peer-room';

const publisher = new Redis({ path: socketPath });
const subscriber = new Redis({ path: socketPath });

const wss = new WebSocketServer({
  host: '127.0.0.1',
  port,
  path: '/api/web/ws',
  backlog: 4096,
  perMessageDeflate: false,
  maxPayload: 4 * 1024 * 1024,
});

subscriber.subscribe(kChannel, (e) => {
  if (e) {
    console.error(`redis relay: ${e.message}`);
    process.exit(1);
  }
});
subscriber.on('messageBuffer', (_channel, message) => {
  for (const client of wss.clients) {
    if (client.readyState === WebSocket.OPEN) client.send(message, { binary: false });
  }
});

wss.on('connection', (ws) => {
  ws.on('message', (data) => publisher.publish(kChannel, data));
  ws.on('error', () => {});
  publisher.publish(kChannel, kJoinNotice);
});

wss.on('listening', () => console.log(`redis relay listening on 127.0.0.1:${port}`));
wss.on('error', (e) => {
  console.error(`redis relay: ${e.message}`);
  process.exit(1);
});
