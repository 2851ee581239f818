// The event channel: one WebSocket, reopened with growing pauses after the
// launcher goes away, so a restarted launcher is found again by itself.

export class LiveChannel {
  constructor({ onOpen, onMessage, onDown, minDelay = 250, maxDelay = 4000 }) {
    Object.assign(this, { onOpen, onMessage, onDown, minDelay, maxDelay });
    this.delay = minDelay;
    this.ws = null;
  }

  start() {
    const proto = location.protocol === "https:" ? "wss://" : "ws://";
    const ws = new WebSocket(proto + location.host + "/ws");
    this.ws = ws;
    let opened = false;
    ws.onopen = () => {
      opened = true;
      this.delay = this.minDelay;
      this.onOpen();
    };
    ws.onmessage = (e) => {
      let msg;
      try {
        msg = JSON.parse(e.data);
      } catch {
        return;  // not ours
      }
      this.onMessage(msg);
    };
    ws.onclose = () => {
      if (this.ws !== ws) return;
      this.onDown(opened);
      setTimeout(() => this.start(), this.delay);
      this.delay = Math.min(this.delay * 2, this.maxDelay);
    };
  }
}
