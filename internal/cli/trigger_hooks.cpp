// The hooks of the Hermes runtime: two Python scripts in its configuration folder and one
// marked block in its config.yaml that lists them for every bound name. The block is merged as
// text; the YAML is never parsed. The runtime is never allowed to run hooks unasked: the block
// carries no "hooks_auto_accept".
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include "internal/base/fs.h"
#include "internal/cli/trigger.h"
#include "internal/config/config.h"

namespace velk::cli {

namespace {

const char* const kBegin = "# >>> velk-trigger >>>";
const char* const kEnd = "# <<< velk-trigger <<<";
const char* const kNamesPrefix = "# velk-trigger bindings:";

// Go's %q of a path.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// A Python string literal of a text.
std::string py(const std::string& s) {
  std::string out = "'";
  for (unsigned char c : s) {
    if (c == '\'' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "'";
}

bool safeName(const std::string& n) {
  if (n.empty()) return false;
  for (char c : n) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

void writeExecutable(const std::string& path, const std::string& content) {
  std::string tmp = path + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  bool ok = fd >= 0;
  size_t off = 0;
  while (ok && off < content.size()) {
    ssize_t n = write(fd, content.data() + off, content.size() - off);
    if (n <= 0) ok = false;
    off += n > 0 ? static_cast<size_t>(n) : 0;
  }
  int err = errno;
  if (fd >= 0) close(fd);
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    if (ok) err = errno;
    unlink(tmp.c_str());
    throw Error(fmt::format("write {}: {}", path, std::strerror(err)));
  }
  chmod(path.c_str(), 0755);  // a restrictive umask still ends executable
}

void atomicWrite(const std::string& path, const std::string& content, mode_t mode) {
  std::string tmp = path + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw Error(fmt::format("open {}: {}", tmp, std::strerror(errno)));
  size_t off = 0;
  while (off < content.size()) {
    ssize_t n = write(fd, content.data() + off, content.size() - off);
    if (n <= 0) {
      int err = errno;
      close(fd);
      throw Error(fmt::format("write {}: {}", tmp, std::strerror(err)));
    }
    off += static_cast<size_t>(n);
  }
  fsync(fd);
  close(fd);
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    throw Error(fmt::format("rename {}: {}", tmp, std::strerror(errno)));
  }
}

std::string scriptPath(const std::string& dir, const std::string& name, const char* what) {
  return dir + "/agent-hooks/velk-" + name + "-" + what + ".sh";
}

// The entries under "hooks" for every bound name, indented as inside the block.
std::string entries(const std::string& dir, const std::set<std::string>& names) {
  std::string out = "  on_session_end:\n";
  for (const auto& n : names) {
    out += "    - command: " + quoted(scriptPath(dir, n, "session-end")) + "\n";
    out += "      timeout: 10\n";
  }
  out += "  pre_tool_call:\n";
  for (const auto& n : names) {
    out += "    - matcher: \"velk.*submit|velk board card submit\"\n";
    out += "      command: " + quoted(scriptPath(dir, n, "pre-submit")) + "\n";
    out += "      timeout: 8\n";
  }
  return out;
}

std::string block(const std::string& dir, const std::set<std::string>& names) {
  std::string list;
  for (const auto& n : names) list += " " + n;
  return std::string(kBegin) + "\n" + kNamesPrefix + list + "\nhooks:\n" + entries(dir, names) +
         kEnd + "\n";
}

// Whether a top-level "hooks" key stands outside the marked block.
bool ownHooksKey(const std::string& text) {
  size_t at = 0;
  while (at < text.size()) {
    size_t e = text.find('\n', at);
    std::string line = text.substr(at, e == std::string::npos ? std::string::npos : e - at);
    if (line.starts_with("hooks:") || line.starts_with("hooks :") ||
        line.starts_with("\"hooks\":") || line.starts_with("'hooks':")) {
      return true;
    }
    if (e == std::string::npos) break;
    at = e + 1;
  }
  return false;
}

// Merges the block holding name into config.yaml; the hand-written entries when the file has
// a hooks key of its own (the file is then left unchanged).
std::optional<std::string> mergeHooksConfig(const std::string& dir, const std::string& name) {
  const std::string path = dir + "/config.yaml";
  std::string text;
  try {
    text = fs::ReadFile(path).value_or("");
  } catch (const std::exception& e) {
    throw Error(fmt::format("read {}: {}", path, e.what()));
  }
  std::set<std::string> names = {name};
  size_t begin = text.find(kBegin);
  std::string before = text, after;
  if (begin != std::string::npos) {
    size_t end = text.find(kEnd, begin);
    if (end == std::string::npos) {
      throw Error(fmt::format("config.yaml has {} without matching {} — refusing to edit",
                              quoted(kBegin), quoted(kEnd)));
    }
    std::string old = text.substr(begin, end - begin);
    if (size_t n = old.find(kNamesPrefix); n != std::string::npos) {
      size_t e = old.find('\n', n);
      std::string list = old.substr(n + strlen(kNamesPrefix), e - n - strlen(kNamesPrefix));
      size_t at = 0;
      while (at < list.size()) {
        size_t sp = list.find(' ', at);
        std::string w = list.substr(at, sp == std::string::npos ? std::string::npos : sp - at);
        if (safeName(w)) names.insert(w);
        if (sp == std::string::npos) break;
        at = sp + 1;
      }
    }
    size_t stop = end + strlen(kEnd);
    if (stop < text.size() && text[stop] == '\n') stop++;
    before = text.substr(0, begin);
    after = text.substr(stop);
  }
  if (ownHooksKey(before) || ownHooksKey(after)) {
    return "hooks:\n" + entries(dir, {name});
  }
  std::string next;
  if (begin != std::string::npos) {
    next = before + block(dir, names) + after;
  } else if (text.empty()) {
    next = block(dir, names);
  } else {
    next = text + (text.ends_with('\n') ? "\n" : "\n\n") + block(dir, names);
  }
  atomicWrite(path, next, 0644);
  return std::nullopt;
}

}  // namespace

std::string HermesSessionEndScript(const std::string& name, const std::string& daemon_url,
                                   const std::string& token_file, const std::string& log_file) {
  return "#!/usr/bin/env python3\n"
         "# velk-trigger:" +
         name +
         " session-end hook, generated by `velk trigger bind --hermes-hooks`.\n"
         "# Tells the daemon at once that a session ended. Never fails the runtime: it always\n"
         "# prints {} and exits 0.\n"
         "import datetime, json, os, sys, urllib.request\n"
         "\n"
         "BINDING = " +
         py(name) + "\nDAEMON_URL = " + py(daemon_url) + "\nTOKEN_FILES = [" + py(token_file) +
         ", '/opt/data/.velk/api_token', os.path.expanduser('~/.velk/velk/api_token'), "
         "'/run/velk/agent_token']\nLOG = " +
         py(log_file) +
         "\n"
         "\n"
         "def first(payload, paths):\n"
         "    for p in paths:\n"
         "        cur = payload\n"
         "        for k in p.split('.'):\n"
         "            if isinstance(cur, dict) and k in cur:\n"
         "                cur = cur[k]\n"
         "            else:\n"
         "                cur = None\n"
         "                break\n"
         "        if cur is not None and cur != '':\n"
         "            return cur\n"
         "    return None\n"
         "\n"
         "def main():\n"
         "    try:\n"
         "        raw = sys.stdin.read()\n"
         "    except Exception:\n"
         "        raw = ''\n"
         "    payload = {}\n"
         "    if raw.strip():\n"
         "        try:\n"
         "            payload = json.loads(raw)\n"
         "        except Exception:\n"
         "            payload = {}\n"
         "    if not isinstance(payload, dict):\n"
         "        payload = {}\n"
         "    completed = first(payload, ['extra.completed', 'completed', 'session.completed'])\n"
         "    interrupted = first(payload, ['extra.interrupted', 'interrupted', "
         "'session.interrupted'])\n"
         "    model = first(payload, ['extra.model', 'model', 'session.model'])\n"
         "    session_id = first(payload, ['session_id', 'extra.session_id', "
         "'session.session_id'])\n"
         "    body = {'binding': BINDING, 'completed': bool(completed), 'interrupted': "
         "bool(interrupted),\n"
         "            'model': str(model) if model is not None else '?',\n"
         "            'session_id': str(session_id) if session_id is not None else ''}\n"
         "    try:\n"
         "        stamp = datetime.datetime.utcnow().strftime('%Y-%m-%dT%H:%M:%SZ')\n"
         "        fd = os.open(LOG, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)\n"
         "        with os.fdopen(fd, 'a') as f:\n"
         "            f.write('%s session_end binding=%s body=%s\\n' % (stamp, BINDING, "
         "json.dumps(body)))\n"
         "    except Exception:\n"
         "        pass\n"
         "    token = ''\n"
         "    for path in TOKEN_FILES:\n"
         "        try:\n"
         "            with open(path) as f:\n"
         "                token = f.read().strip()\n"
         "            break\n"
         "        except Exception:\n"
         "            continue\n"
         "    url = os.environ.get('VELK_DAEMON_URL') or DAEMON_URL\n"
         "    try:\n"
         "        req = urllib.request.Request(url.rstrip('/') + '/api/trigger/bindings/' + "
         "BINDING + '/session-end',\n"
         "                                     data=json.dumps(body).encode(), method='POST',\n"
         "                                     headers={'Authorization': 'Bearer ' + token,\n"
         "                                              'Content-Type': 'application/json'})\n"
         "        with urllib.request.urlopen(req, timeout=4) as r:\n"
         "            r.read()\n"
         "    except Exception:\n"
         "        pass\n"
         "\n"
         "try:\n"
         "    main()\n"
         "except BaseException:\n"
         "    pass\n"
         "sys.stdout.write('{}\\n')\n"
         "sys.stdout.flush()\n"
         "os._exit(0)\n";
}

std::string HermesPreSubmitScript(const std::string& name, const std::string& log_file) {
  return "#!/usr/bin/env python3\n"
         "# velk-trigger:" +
         name +
         " pre-submit hook, generated by `velk trigger bind --hermes-hooks`.\n"
         "# Writes one audit line before a submitting tool call; never blocks it.\n"
         "import datetime, json, os, sys\n"
         "\n"
         "BINDING = " +
         py(name) + "\nLOG = " + py(log_file) +
         "\n"
         "\n"
         "def main():\n"
         "    try:\n"
         "        raw = sys.stdin.read()\n"
         "    except Exception:\n"
         "        raw = ''\n"
         "    payload = {}\n"
         "    if raw.strip():\n"
         "        try:\n"
         "            payload = json.loads(raw)\n"
         "        except Exception:\n"
         "            payload = {}\n"
         "    tool = payload.get('tool_name') if isinstance(payload, dict) else None\n"
         "    if not tool:\n"
         "        tool = '?'\n"
         "    try:\n"
         "        stamp = datetime.datetime.utcnow().strftime('%Y-%m-%dT%H:%M:%SZ')\n"
         "        fd = os.open(LOG, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)\n"
         "        with os.fdopen(fd, 'a') as f:\n"
         "            f.write('%s pre_submit binding=%s tool=%s\\n' % (stamp, BINDING, "
         "str(tool).replace('\\n', ' ')))\n"
         "    except Exception:\n"
         "        pass\n"
         "\n"
         "try:\n"
         "    main()\n"
         "except BaseException:\n"
         "    pass\n"
         "sys.stdout.write('{}\\n')\n"
         "sys.stdout.flush()\n"
         "os._exit(0)\n";
}

std::optional<std::string> installHermesHooks(const std::string& hermes_dir,
                                              const std::string& name,
                                              const std::string& daemon_url) {
  if (hermes_dir.empty()) throw Error("hermesDir is empty");
  if (!safeName(name))
    throw Error(fmt::format("binding name {} has unsafe characters", quoted(name)));
  const std::string hooks = hermes_dir + "/agent-hooks";
  try {
    fs::MkdirAll(hooks, 0755);
  } catch (const std::exception& e) {
    throw Error(fmt::format("mkdir {}: {}", hooks, e.what()));
  }
  const std::string url = daemon_url.empty() ? "http://127.0.0.1:3998" : daemon_url;
  const std::string log = hermes_dir + "/velk-hook.log";
  const std::string token = config::DataDir() + "/agent_token";
  writeExecutable(scriptPath(hermes_dir, name, "session-end"),
                  HermesSessionEndScript(name, url, token, log));
  writeExecutable(scriptPath(hermes_dir, name, "pre-submit"), HermesPreSubmitScript(name, log));
  return mergeHooksConfig(hermes_dir, name);
}

}  // namespace velk::cli
