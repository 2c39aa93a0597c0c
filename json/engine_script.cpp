/*
 * Builds, once per process, the script text that gives a script engine JSON support and a member
 * counter. The text has two parts: a small counting function, then a JSON library that fills in
 * what the engine lacks and adds two methods to Object.prototype. BuildEngineScript joins them
 * with uniform CR LF line ends, and EngineScript keeps the result and hands out a reference to it.
 * The two parts depend on each other: the counter's starting value matches the number of methods
 * the library puts on the prototype, so neither can be changed alone.
 */
#include "json/engine_script.h"

#include <string_view>

namespace tessaly {
namespace {

// Counting starts at -2 because for-in also visits enumerable members inherited from
// Object.prototype, and the JSON part below puts two there, toJSONString and parseJSON. For {a: 1,
// b: 2} the loop runs four times and the result is 2; for an empty object it runs twice and gives
// 0. The result is right only once the JSON part has run, and a third enumerable method on the
// prototype would make each count one too high unless the -2 changes with it. The line ends are
// already CR LF here, unlike those of the JSON script.
constexpr std::string_view kCountFunction =
    "function get__count(c){\r\n\tvar i=-2;\r\n\tfor (v in c) i++;\r\n\treturn i;\r\n}";

// Written for engines as old as ES3: no Array.isArray, no Object.keys, no strict mode. Line ends
// become CR LF when the script is put together.
constexpr std::string_view kJsonScript = R"js(if (typeof JSON !== 'object' || JSON === null) {
	JSON = {};
}

(function () {
	var toText = Object.prototype.toString;
	var hasOwn = Object.prototype.hasOwnProperty;
	var hexDigits = '0123456789abcdef';
	var unescapes = {'"': '"', '\\': '\\', '/': '/', b: '\b', f: '\f', n: '\n', r: '\r', t: '\t'};

	function isArray(value) {
		return toText.call(value) === '[object Array]';
	}

	// A member named __proto__ must stay an own member, not replace the prototype.
	function define(object, name, value) {
		if (name === '__proto__' && typeof Object.defineProperty === 'function') {
			Object.defineProperty(object, name,
				{value: value, writable: true, enumerable: true, configurable: true});
		} else {
			object[name] = value;
		}
	}

	function escapeCode(code) {
		switch (code) {
		case 0x22: return '\\"';
		case 0x5c: return '\\\\';
		case 0x08: return '\\b';
		case 0x09: return '\\t';
		case 0x0a: return '\\n';
		case 0x0c: return '\\f';
		case 0x0d: return '\\r';
		}
		return '\\u' + hexDigits.charAt(code >> 12 & 15) + hexDigits.charAt(code >> 8 & 15) +
			hexDigits.charAt(code >> 4 & 15) + hexDigits.charAt(code & 15);
	}

	// U+2028 and U+2029 are escaped too, so the text can also be read back as a script literal.
	function quote(text) {
		var out = '', start = 0, i, code;
		for (i = 0; i < text.length; i += 1) {
			code = text.charCodeAt(i);
			if (code < 0x20 || code === 0x22 || code === 0x5c || code === 0x2028 || code === 0x2029) {
				out += text.slice(start, i) + escapeCode(code);
				start = i + 1;
			}
		}
		return '"' + out + text.slice(start) + '"';
	}

	function wrap(open, parts, close, indent, inner, gap) {
		if (parts.length === 0) {
			return open + close;
		}
		if (!gap) {
			return open + parts.join(',') + close;
		}
		return open + '\n' + inner + parts.join(',\n' + inner) + '\n' + indent + close;
	}

	function serialize(holder, key, indent, state) {
		var value = holder[key], tag, inner, parts, names, name, text, i;
		if (value !== null && typeof value === 'object' && typeof value.toJSON === 'function') {
			value = value.toJSON(key);
		}
		if (state.filter) {
			value = state.filter.call(holder, key, value);
		}
		if (value === null) {
			return 'null';
		}
		tag = toText.call(value);
		if (typeof value === 'object') {
			if (tag === '[object Number]') {
				value = Number(value);
			} else if (tag === '[object String]') {
				value = String(value);
			} else if (tag === '[object Boolean]') {
				value = value.valueOf();
			}
		}
		switch (typeof value) {
		case 'string':
			return quote(value);
		case 'number':
			return isFinite(value) ? String(value) : 'null';
		case 'boolean':
			return String(value);
		case 'object':
			break;
		default:
			return undefined;
		}
		for (i = 0; i < state.stack.length; i += 1) {
			if (state.stack[i] === value) {
				throw new TypeError('JSON.stringify: cyclic structure');
			}
		}
		state.stack.push(value);
		inner = indent + state.gap;
		parts = [];
		if (tag === '[object Array]') {
			for (i = 0; i < value.length; i += 1) {
				text = serialize(value, String(i), inner, state);
				parts.push(text === undefined ? 'null' : text);
			}
			text = wrap('[', parts, ']', indent, inner, state.gap);
		} else {
			names = state.names;
			if (!names) {
				names = [];
				for (name in value) {
					if (hasOwn.call(value, name)) {
						names.push(name);
					}
				}
			}
			for (i = 0; i < names.length; i += 1) {
				text = serialize(value, names[i], inner, state);
				if (text !== undefined) {
					parts.push(quote(names[i]) + (state.gap ? ': ' : ':') + text);
				}
			}
			text = wrap('{', parts, '}', indent, inner, state.gap);
		}
		state.stack.pop();
		return text;
	}

	function revive(holder, key, reviver) {
		var value = holder[key], revived, name, i;
		if (value !== null && typeof value === 'object') {
			if (isArray(value)) {
				for (i = 0; i < value.length; i += 1) {
					revived = revive(value, String(i), reviver);
					if (revived === undefined) {
						delete value[i];
					} else {
						value[i] = revived;
					}
				}
			} else {
				for (name in value) {
					if (hasOwn.call(value, name)) {
						revived = revive(value, name, reviver);
						if (revived === undefined) {
							delete value[name];
						} else {
							define(value, name, revived);
						}
					}
				}
			}
		}
		return reviver.call(holder, key, value);
	}

	if (typeof JSON.stringify !== 'function') {
		JSON.stringify = function (value, replacer, space) {
			var state = {filter: null, names: null, gap: '', stack: []}, seen, item, count, i;
			if (typeof replacer === 'function') {
				state.filter = replacer;
			} else if (isArray(replacer)) {
				state.names = [];
				seen = {};
				for (i = 0; i < replacer.length; i += 1) {
					item = replacer[i];
					if (typeof item === 'number' || toText.call(item) === '[object Number]' ||
							toText.call(item) === '[object String]') {
						item = String(item);
					}
					if (typeof item === 'string' && !hasOwn.call(seen, item)) {
						seen[item] = true;
						state.names.push(item);
					}
				}
			}
			if (typeof space === 'number' || toText.call(space) === '[object Number]') {
				count = Math.min(10, Math.floor(Number(space)));
				for (i = 0; i < count; i += 1) {
					state.gap += ' ';
				}
			} else if (typeof space === 'string' || toText.call(space) === '[object String]') {
				state.gap = String(space).slice(0, 10);
			}
			return serialize({'': value}, '', '', state);
		};
	}

	if (typeof JSON.parse !== 'function') {
		JSON.parse = function (source, reviver) {
			var text = String(source), at = 0, result;

			function fail(what) {
				throw new SyntaxError('JSON.parse: ' + what + ' at position ' + at);
			}

			function skipSpace() {
				var code;
				while (at < text.length) {
					code = text.charCodeAt(at);
					if (code !== 0x20 && code !== 0x09 && code !== 0x0a && code !== 0x0d) {
						return;
					}
					at += 1;
				}
			}

			function skipDigits() {
				var start = at, code;
				while (at < text.length) {
					code = text.charCodeAt(at);
					if (code < 0x30 || code > 0x39) {
						break;
					}
					at += 1;
				}
				return at > start;
			}

			function readWord(word, value) {
				if (text.slice(at, at + word.length) !== word) {
					fail('unexpected character');
				}
				at += word.length;
				return value;
			}

			function readNumber() {
				var start = at, code;
				if (text.charAt(at) === '-') {
					at += 1;
				}
				code = text.charCodeAt(at);
				if (code === 0x30) {
					at += 1;
				} else if (code >= 0x31 && code <= 0x39) {
					skipDigits();
				} else {
					fail('unexpected character');
				}
				if (text.charAt(at) === '.') {
					at += 1;
					if (!skipDigits()) {
						fail('digit expected');
					}
				}
				if (text.charAt(at) === 'e' || text.charAt(at) === 'E') {
					at += 1;
					if (text.charAt(at) === '+' || text.charAt(at) === '-') {
						at += 1;
					}
					if (!skipDigits()) {
						fail('digit expected');
					}
				}
				return Number(text.slice(start, at));
			}

			function readString() {
				var out = '', start, code, escape, hex;
				at += 1;
				start = at;
				for (;;) {
					if (at >= text.length) {
						fail('unterminated string');
					}
					code = text.charCodeAt(at);
					if (code === 0x22) {
						out += text.slice(start, at);
						at += 1;
						return out;
					}
					if (code < 0x20) {
						fail('control character in string');
					}
					if (code === 0x5c) {
						out += text.slice(start, at);
						escape = text.charAt(at + 1);
						if (escape === 'u') {
							hex = text.slice(at + 2, at + 6);
							if (!/^[0-9a-fA-F]{4}$/.test(hex)) {
								fail('bad escape');
							}
							out += String.fromCharCode(parseInt(hex, 16));
							at += 6;
						} else {
							if (!hasOwn.call(unescapes, escape)) {
								fail('bad escape');
							}
							out += unescapes[escape];
							at += 2;
						}
						start = at;
					} else {
						at += 1;
					}
				}
			}

			function readArray() {
				var list = [];
				at += 1;
				skipSpace();
				if (text.charAt(at) === ']') {
					at += 1;
					return list;
				}
				for (;;) {
					list.push(readValue());
					skipSpace();
					if (text.charAt(at) === ']') {
						at += 1;
						return list;
					}
					if (text.charAt(at) !== ',') {
						fail("',' or ']' expected");
					}
					at += 1;
				}
			}

			function readObject() {
				var object = {}, name;
				at += 1;
				skipSpace();
				if (text.charAt(at) === '}') {
					at += 1;
					return object;
				}
				for (;;) {
					skipSpace();
					if (text.charAt(at) !== '"') {
						fail('member name expected');
					}
					name = readString();
					skipSpace();
					if (text.charAt(at) !== ':') {
						fail("':' expected");
					}
					at += 1;
					define(object, name, readValue());
					skipSpace();
					if (text.charAt(at) === '}') {
						at += 1;
						return object;
					}
					if (text.charAt(at) !== ',') {
						fail("',' or '}' expected");
					}
					at += 1;
				}
			}

			function readValue() {
				skipSpace();
				switch (text.charAt(at)) {
				case '{':
					return readObject();
				case '[':
					return readArray();
				case '"':
					return readString();
				case 't':
					return readWord('true', true);
				case 'f':
					return readWord('false', false);
				case 'n':
					return readWord('null', null);
				}
				return readNumber();
			}

			result = readValue();
			skipSpace();
			if (at < text.length) {
				fail('unexpected text after the value');
			}
			return typeof reviver === 'function' ? revive({'': result}, '', reviver) : result;
		};
	}
}());

if (typeof Object.prototype.toJSONString !== 'function') {
	Object.prototype.toJSONString = function (filter) {
		return JSON.stringify(this, filter);
	};
}

if (typeof Object.prototype.parseJSON !== 'function') {
	Object.prototype.parseJSON = function (filter) {
		return JSON.parse(this, filter);
	};
})js";

// Puts the counting function in front of the JSON library. The order in the text is free, since
// the function looks at the prototype only when it is called. The library tests for
// JSON.stringify, JSON.parse and the two prototype methods one by one, so an engine that has its
// own JSON keeps it and gains just the methods, and running the script again replaces none of
// them. Both methods go through whatever JSON object is in place, so their results follow the
// engine's own version where there is one.
Text BuildEngineScript() {
  // Copied without conversion: its line ends are written as CR LF, and passing them through the
  // loop below would double the carriage return.
  Text script(kCountFunction);
  // The JSON part starts after a blank line. When it writes an object, it lists own members only,
  // which keeps the two prototype methods out of the output. A value that can't be written, such
  // as a function, is left out of an object but becomes null in an array, so later elements keep
  // their index. Its stack holds just the objects being written at that moment: one that contains
  // itself throws, while one used twice side by side is written twice.
  script += "\r\n\r\n";
  // Only real line breaks of the raw literal are seen as '\n' here. An escape inside the script,
  // such as the '\n' in its table of escapes, is a backslash and a letter in a raw literal, so it
  // reaches the engine unchanged. The literal ends at the first )js" in the text, so the script
  // itself must never contain that sequence.
  for (const char c : kJsonScript) {
    if (c == '\n') {
      // The carriage return goes in before the line feed that the next statement copies, so "a\nb"
      // becomes "a\r\nb". A script line that already ended in CR LF would get a second carriage
      // return.
      script += '\r';
    }
    script += c;
  }
  // The text ends with the closing brace of the last if statement and has no line end after it.
  // Code appended by a caller should bring its own line break.
  return script;
}

}  // namespace

// Returns a reference to one shared text, so repeated calls neither build nor copy it. The
// reference stays valid until static objects are destroyed at program exit, and as it is const, a
// caller that wants to add to the script has to work on its own copy.
const Text& EngineScript() {
  // Built on the first call and not at program start. The language makes the initialization of a
  // local static happen once even when several threads arrive together: the others wait until the
  // text is complete. Afterwards it is only read, so no lock is needed.
  static const Text script = BuildEngineScript();
  return script;
}

}  // namespace tessaly
