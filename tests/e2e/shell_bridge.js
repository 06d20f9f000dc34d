// window.__SHELL__ for the page test host: the same members as the window's
// injected object, carried over a WebSocket (commands and events) and HTTP
// (dialogs, opener). Loaded before the page's own scripts.
(() => {
  'use strict';
  const origin = window.location.origin;

  async function post(path, body) {
    const response = await fetch(origin + path, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body === undefined ? {} : body),
    });
    return response.json();
  }

  // Resolves with the envelope's value, rejects with its plain error text.
  async function call(path, body) {
    let envelope;
    try {
      envelope = await post(path, body);
    } catch (error) {
      throw String(error && error.message ? error.message : error);
    }
    if (Object.prototype.hasOwnProperty.call(envelope, 'ok')) return envelope.ok;
    throw envelope.err;
  }

  // Commands travel over one WebSocket, so that any number can be in flight
  // (a browser opens at most six HTTP/1.1 connections to one host). Events
  // come on it too, so that the events a command sends before its reply reach
  // the page before the reply, as in the window. Where no socket can be
  // opened, each command is one POST and events come as server-sent events.
  const waiting = new Map();
  const handlers = new Map();
  let nextId = 1;
  let socketOpened = null;
  function openSocket() {
    if (socketOpened) return socketOpened;
    socketOpened = new Promise((resolve) => {
      let socket;
      try {
        socket = new WebSocket(origin.replace(/^http/, 'ws') + '/__host/ws');
      } catch (error) {
        resolve(null);
        return;
      }
      let open = false;
      socket.onopen = () => {
        open = true;
        resolve(socket);
      };
      socket.onmessage = (message) => {
        let data;
        try {
          data = JSON.parse(message.data);
        } catch (error) {
          console.error('[__SHELL__] unreadable reply', error);
          return;
        }
        if (data && !Object.prototype.hasOwnProperty.call(data, 'id')) {
          deliver(data);
          return;
        }
        const call = waiting.get(data.id);
        if (!call) return;
        waiting.delete(data.id);
        if (Object.prototype.hasOwnProperty.call(data.reply, 'ok')) call.resolve(data.reply.ok);
        else call.reject(data.reply.err);
      };
      socket.onclose = () => {
        if (!open) {
          resolve(null);
          return;
        }
        socketOpened = null;
        for (const call of waiting.values()) call.reject('The command channel closed');
        waiting.clear();
      };
    });
    return socketOpened;
  }

  async function invoke(command, args) {
    const body = args === undefined ? {} : args;
    const socket = await openSocket();
    if (!socket) return call('/__host/invoke/' + encodeURIComponent(command), body);
    return new Promise((resolve, reject) => {
      const id = nextId++;
      waiting.set(id, { resolve, reject });
      socket.send(JSON.stringify({ id, command, args: body }));
    });
  }

  function convertFileSrc(path) {
    return origin + '/__host/image/' + encodeURIComponent(path);
  }

  function deliver(data) {
    for (const handler of [...(handlers.get(data.event) || [])]) {
      try {
        handler({ event: data.event, payload: data.payload });
      } catch (error) {
        console.error(error);
      }
    }
  }

  // listen() resolves once the page's event channel is open, so an event sent
  // after that reaches the handler.
  let eventStream = null;
  async function connect() {
    if (await openSocket()) return;
    if (!eventStream) {
      eventStream = new Promise((resolve) => {
        const source = new EventSource(origin + '/__host/events');
        source.onopen = () => resolve();
        source.onmessage = (message) => {
          let data;
          try {
            data = JSON.parse(message.data);
          } catch (error) {
            console.error('[__SHELL__] unreadable event', error);
            return;
          }
          deliver(data);
        };
      });
    }
    await eventStream;
  }

  async function listen(name, handler) {
    if (typeof handler !== 'function') throw 'listen needs a handler function';
    await connect();
    const wrapped = (event) => handler(event);
    if (!handlers.has(name)) handlers.set(name, new Set());
    handlers.get(name).add(wrapped);
    return () => {
      const set = handlers.get(name);
      if (set) set.delete(wrapped);
    };
  }

  async function once(name, handler) {
    const unlisten = await listen(name, (event) => {
      unlisten();
      handler(event);
    });
    return unlisten;
  }

  function emit(name, payload) {
    return post('/__host/control/emit', { event: name, payload }).then(() => undefined);
  }

  function textOf(message) {
    return message === undefined ? '' : String(message);
  }

  const dialog = {
    message: (message, options) => call('/__host/dialog/message', { message: textOf(message), options }),
    ask: (message, options) => call('/__host/dialog/ask', { message: textOf(message), options }),
    confirm: (message, options) => call('/__host/dialog/confirm', { message: textOf(message), options }),
    open: (options) => call('/__host/dialog/open', options || {}),
    save: (options) => call('/__host/dialog/save', options || {}),
  };

  const shell = {
    open: (url) => call('/__host/shell/open', { url: textOf(url) }),
  };

  window.__SHELL__ = {
    core: { invoke, convertFileSrc },
    event: { listen, once, emit },
    dialog,
    shell,
  };

  // alert shows a message box and returns at once; confirm answers with a
  // promise of the user's choice.
  window.alert = (message) => {
    dialog.message(textOf(message)).catch((error) => console.error(error));
  };
  window.confirm = (message) => dialog.confirm(textOf(message));

  // Links with target "_blank" to a web, mail or phone address open in the
  // default browser instead of navigating the page.
  function openExternalLinks(event) {
    const link = event.target instanceof Element ? event.target.closest('a') : null;
    if (!link || link.target !== '_blank') return;
    const href = link.href;
    if (href && (/^https?:\/\//.test(href) || href.startsWith('mailto:') || href.startsWith('tel:'))) {
      event.preventDefault();
      shell.open(href).catch((error) => console.error(error));
    }
  }
  function attachLinkHandler() {
    document.body.addEventListener('click', openExternalLinks);
  }
  if (document.readyState === 'interactive' || document.readyState === 'complete') {
    attachLinkHandler();
  } else {
    document.addEventListener('DOMContentLoaded', attachLinkHandler);
  }
})();
