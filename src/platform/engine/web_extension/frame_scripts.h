// The scripts the web-process extension runs in a frame before the page's own: the wiring of a
// frame of the shell's pages, and the guard of a frame of any other origin. Both keep the shell's
// window names ("_zvopenext", "_zvexternal", "_zvopenit", "_zvnewinstance") away from the engine's
// own window lookup, where any frame of the page could answer to them.
#pragma once

namespace kestrune::engine {

// A function of (sendTarget, sendClick), each taking an address and a window name.
// - window.open, and document.open with a window's three arguments, asked for one of the shell's
//   window names go to the shell (resolved against the document, as the engine would) and open
//   nothing.
// - A click on a link with one of the shell's link schemes or a window name of any kind, and every
//   window this frame opens (window.open, document.open with a window's three arguments), tell
//   the shell first, so the shell can tell that navigation or window from one a frame of another
//   origin starts.
// - A click the page leaves alone on a link with one of the shell's window names then goes to the
//   shell as that window's request and is not followed, so no window or frame that holds that
//   name (a frame of another origin can give itself any name) receives it.
inline constexpr const char* kShellFrameWiring = R"JS((function (sendTarget, sendClick) {
  var open = window.open;
  var names = /^_zv(openext|external|openit|newinstance)$/i;
  var schemes = /^(dodudizu|zvopenit|zvopenext|zvexternal):/i;
  function linkOf(event) {
    for (var node = event.target; node; node = node.parentNode) {
      if (node.localName === 'a' || node.localName === 'area') return node;
    }
    return null;
  }
  function text(value) { return typeof value === 'string' ? value : ''; }
  var documentOpen = document.open;
  // True when `name` is one of the shell's window names: the shell has been told.
  function toShell(url, name) {
    var asked = name === undefined ? '' : String(name);
    if (!names.test(asked)) return false;
    var address = url === undefined ? '' : String(url);
    var href = address;
    try { href = new URL(address, document.baseURI).href; } catch (e) {}
    sendTarget(href, asked);
    return true;
  }
  // The address the engine gives the window: resolved against the document, blank when none.
  function noteWindow(url) {
    var address = url === undefined || url === null ? '' : String(url);
    var href = 'about:blank';
    if (address !== '') {
      href = address;
      try { href = new URL(address, document.baseURI).href; } catch (e) {}
    }
    sendClick(href, '');
    return address;
  }
  window.open = function (url, name) {
    if (arguments.length >= 2 && toShell(url, name)) return null;
    var args = Array.prototype.slice.call(arguments);
    args[0] = noteWindow(url);
    return open.apply(this, args);
  };
  document.open = function (url, name) {
    if (arguments.length >= 3 && toShell(url, name)) return null;
    if (arguments.length < 3) return documentOpen.apply(this, arguments);
    var args = Array.prototype.slice.call(arguments);
    args[0] = noteWindow(url);
    return documentOpen.apply(this, args);
  };
  window.addEventListener('click', function (event) {
    var link = linkOf(event);
    if (!link) return;
    var href = text(link.href);
    var target = text(link.target);
    if (schemes.test(href) || target !== '') sendClick(href, target);
  }, true);
  window.addEventListener('click', function (event) {
    if (event.defaultPrevented) return;
    var link = linkOf(event);
    if (!link || !names.test(text(link.target)) || text(link.href) === '') return;
    event.preventDefault();
    sendTarget(link.href, link.target);
  }, false);
}))JS";

// For a frame of another origin: window.open, and document.open with a window's three arguments,
// asked for one of the shell's window names return null and open nothing; with any other name
// they do what they did. Every copy the frame can reach (on the object and up its prototypes) is
// replaced, and the check reads nothing the page can change after this has run.
inline constexpr const char* kForeignFrameGuard = R"JS((function () {
  var apply = Reflect.apply;
  var describe = Object.getOwnPropertyDescriptor;
  var define = Object.defineProperty;
  var prototypeOf = Object.getPrototypeOf;
  var lower = String.prototype.toLowerCase;
  var toText = String;
  function shellName(name) {
    var text = apply(lower, toText(name), []);
    return text === '_zvopenext' || text === '_zvexternal' || text === '_zvopenit' || text === '_zvnewinstance';
  }
  // From windowArguments arguments on, the second one names a window.
  function guard(holder, windowArguments) {
    for (var object = holder; object; object = prototypeOf(object)) {
      var own = describe(object, 'open');
      if (!own || typeof own.value !== 'function') continue;
      var original = own.value;
      own.value = (function (original) {
        return function open(url, name, features) {
          if (arguments.length < windowArguments) return apply(original, this, arguments);
          var asked = name === undefined ? '' : toText(name);
          if (shellName(asked)) return null;
          return apply(original, this, arguments.length > 2 ? [url, asked, features] : [url, asked]);
        };
      })(original);
      define(object, 'open', own);
    }
  }
  guard(window, 2);
  guard(document, 3);
})();)JS";

}  // namespace kestrune::engine
