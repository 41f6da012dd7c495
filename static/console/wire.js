// Messages of the relay's WebSockets, encoded and decoded by the vendored
// protobufjs runtime from the schema generated out of server/proto/ostrivo.proto.
/* global protobuf */
const schema = await (await fetch('/console/ostrivo.schema.json')).json();
const Message = protobuf.Root.fromJSON(schema).lookupType('ostrivo.wire.Message');

// `payload` is one member of the Message oneof, e.g. {chatMessage: {...}}.
export function encode(payload) {
  return Message.encode(Message.fromObject(payload)).finish();
}

// The member's name and value, e.g. ['videoFrame', {...}]; throws on bad bytes.
export function decode(bytes) {
  const message = Message.decode(bytes);
  return [message.payload, message.payload ? message[message.payload] : null];
}

// MouseEvent.event_type, the virtual-key codes and SpecialKeyEvent.key, as
// server/proto/FRAMES.md fixes them.
export const MOUSE = {move: 0, down: 1, up: 2, wheel: 3};
export const SPECIAL_KEY = {ctrlAltDelete: 1, lock: 2, altTab: 3, start: 4};

// The key's place on the keyboard (KeyboardEvent.code), never the text it makes:
// the code of the key at that place on a US layout, whatever the technician's layout.
const NAMED_KEYS = {
  Backspace: 8, Tab: 9, Enter: 13, NumpadEnter: 13, ShiftLeft: 16, ShiftRight: 16, ControlLeft: 17,
  ControlRight: 17, AltLeft: 18, AltRight: 18, Pause: 19, CapsLock: 20, Escape: 27, Space: 32, PageUp: 33,
  PageDown: 34, End: 35, Home: 36, ArrowLeft: 37, ArrowUp: 38, ArrowRight: 39, ArrowDown: 40, PrintScreen: 44,
  Insert: 45, Delete: 46, MetaLeft: 91, MetaRight: 92, ContextMenu: 93, NumpadMultiply: 106, NumpadAdd: 107,
  NumpadSubtract: 109, NumpadDecimal: 110, NumpadDivide: 111, NumLock: 144, ScrollLock: 145, Semicolon: 186,
  Equal: 187, Comma: 188, Minus: 189, Period: 190, Slash: 191, Backquote: 192, BracketLeft: 219, Backslash: 220,
  BracketRight: 221, Quote: 222, IntlBackslash: 226,
};

export function virtualKey(code) {
  if (code in NAMED_KEYS) return NAMED_KEYS[code];
  let match;
  if ((match = /^Key([A-Z])$/.exec(code))) return match[1].charCodeAt(0);
  if ((match = /^Digit([0-9])$/.exec(code))) return 48 + Number(match[1]);
  if ((match = /^Numpad([0-9])$/.exec(code))) return 96 + Number(match[1]);
  if ((match = /^F([0-9]{1,2})$/.exec(code)) && match[1] >= 1 && match[1] <= 24) return 111 + Number(match[1]);
  return 0;
}

// The KeyEvent of a browser key event: text only on the way down, and none while
// Ctrl, Alt or Meta make the key a shortcut (AltGr, which some layouts need for
// characters such as @ and {, still types).
export function keyEvent(event, down) {
  const altGraph = event.getModifierState('AltGraph');
  const shortcut = !altGraph && (event.ctrlKey || event.altKey || event.metaKey);
  const text = down && !shortcut && [...event.key].length === 1 ? event.key : '';
  return {
    down,
    vkCode: virtualKey(event.code),
    unicode: text,
    modifiers: {ctrl: event.ctrlKey, alt: event.altKey, shift: event.shiftKey, meta: event.metaKey,
      capsLock: event.getModifierState('CapsLock'), numLock: event.getModifierState('NumLock')},
  };
}
