#!/bin/bash
# Replaces the installed Zembrik agent with the newest release that the update
# service offers for this device, then restarts the agent's service.
#
# The agent starts this script as a transient service unit, so that it
# outlives the agent's restart. Every message goes to the system logger; the
# agent never learns the outcome.
#
# Nothing the update service sends is run, evaluated or left unquoted: its
# reply is read by the JSON reader below, every value is checked against the
# shape it must have, and a download is made executable only after its SHA-256
# digest matched the one in the reply.

PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export PATH
# Byte-wise text handling, whatever the locale of the service manager.
export LC_ALL=C

# Filled in by the agent when it writes this file, each as one quoted word.
UPGRADE_CHECK_HOST={{UPGRADE_CHECK_HOST}}
AGENT_PATH={{AGENT_PATH}}
LOCK_FILE={{LOCK_FILE}}

AGENT_DIR=${AGENT_PATH%/*}
# Beside the agent, on its file system, so that installing is a rename.
STAGED_AGENT_PATH="$AGENT_DIR/.agent.update.$$"
LOG_PREFIX="[Zembrik Updater]"
LOG_TAG="zembrik-updater"

CHECK_CONNECT_TIMEOUT=15
CHECK_MAX_TIME=60
# The check reply is one small JSON object; anything larger is not one.
CHECK_MAX_BYTES=65536
DOWNLOAD_CONNECT_TIMEOUT=15
DOWNLOAD_MAX_TIME=600
# "version" prints three short lines; a binary that does more is not an agent.
VERSION_TIME_LIMIT=10
VERSION_MAX_BYTES=4096

VERSION_RE='^[0-9]+(\.[0-9]+)*([-+][A-Za-z0-9.+-]+)?$'
SHA256_RE='^[0-9a-f]{64}$'
# An absolute https URL made only of the characters a URL may hold unescaped.
DOWNLOAD_URL_RE='^https://[]A-Za-z0-9._~:/?#@!$&()*+,;=%[-]+$'

# ---------------------------------------------------------------------------
# Logging

log_line() {
  local text="$LOG_PREFIX $2"
  # One message is one log line, whatever a peer put into it.
  text=${text//[[:cntrl:]]/ }
  logger -t "$LOG_TAG" -p "$1" -- "$text"
}

log_info() { log_line user.info "$1"; }
log_error() { log_line user.err "$1"; }

fail() {
  log_error "$1"
  exit 1
}

# A download URL's query may carry a signed token: no log line shows it. Cuts
# every query (a "?", also written "\u003f") out of a text, up to the end of
# the JSON string or word it stands in.
without_queries() {
  local text=$1 out='' cut
  local re='(\?|\\u003[fF])([^"\\[:space:]]|\\.)*'
  while [[ $text =~ $re ]]; do
    cut=${BASH_REMATCH[0]}
    out+="${text%%"$cut"*}?..."
    text=${text#*"$cut"}
  done
  printf '%s' "$out$text"
}

# ---------------------------------------------------------------------------
# JSON
#
# Devices have bash but no JSON tool that can be relied on, so the reply is
# read here: a strict reader of one JSON object that keeps the top-level
# members this script needs, wherever they stand and however they are spaced,
# with their strings unescaped.

JSON_WS_RE=$'^[ \t\r\n]*'
JSON_STRING_RE='^"(([^"\\[:cntrl:]]|\\["\\/bfnrt]|\\u[0-9A-Fa-f]{4})*)"'
JSON_NUMBER_RE='^-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?'
JSON_LITERAL_RE='^(true|false|null)'
JSON_MAX_DEPTH=32

_json_skip_ws() {
  [[ $_json =~ $JSON_WS_RE ]]
  _json=${_json:${#BASH_REMATCH[0]}}
}

# Unescapes the body of a JSON string into _json_text. A \u escape outside
# printable ASCII stays as it was written: no value this script uses may hold
# such a character, and the checks of those values refuse the backslash.
_json_unescape() {
  local s=$1 out='' c hex
  while [[ $s == *\\* ]]; do
    out+=${s%%\\*}
    s=${s#*\\}
    c=${s:0:1}
    s=${s:1}
    case $c in
      '"' | '\' | '/') out+=$c ;;
      b) out+=$'\b' ;;
      f) out+=$'\f' ;;
      n) out+=$'\n' ;;
      r) out+=$'\r' ;;
      t) out+=$'\t' ;;
      u)
        hex=${s:0:4}
        s=${s:4}
        if ((16#$hex >= 0x20 && 16#$hex < 0x7f)); then
          printf -v c '%b' "\\x${hex:2:2}"
          out+=$c
        else
          out+="\\u$hex"
        fi
        ;;
    esac
  done
  _json_text=$out$s
}

_json_string() {
  [[ $_json =~ $JSON_STRING_RE ]] || return 1
  _json=${_json:${#BASH_REMATCH[0]}}
  _json_unescape "${BASH_REMATCH[1]}"
}

# Reads one value at nesting depth $1 into _json_kind (s string, t true,
# f false, n null, d number, c object or array) and _json_text.
_json_value() {
  local depth=$1 key
  ((depth <= JSON_MAX_DEPTH)) || return 1
  _json_skip_ws
  case ${_json:0:1} in
    '"')
      _json_string || return 1
      _json_kind=s
      ;;
    '{')
      _json=${_json:1}
      _json_skip_ws
      if [[ ${_json:0:1} == '}' ]]; then
        _json=${_json:1}
      else
        while :; do
          _json_skip_ws
          _json_string || return 1
          key=$_json_text
          _json_skip_ws
          [[ ${_json:0:1} == ':' ]] || return 1
          _json=${_json:1}
          _json_value $((depth + 1)) || return 1
          ((depth == 0)) && _json_keep "$key"
          _json_skip_ws
          case ${_json:0:1} in
            ,) _json=${_json:1} ;;
            '}')
              _json=${_json:1}
              break
              ;;
            *) return 1 ;;
          esac
        done
      fi
      _json_kind=c
      _json_text=
      ;;
    '[')
      _json=${_json:1}
      _json_skip_ws
      if [[ ${_json:0:1} == ']' ]]; then
        _json=${_json:1}
      else
        while :; do
          _json_value $((depth + 1)) || return 1
          _json_skip_ws
          case ${_json:0:1} in
            ,) _json=${_json:1} ;;
            ']')
              _json=${_json:1}
              break
              ;;
            *) return 1 ;;
          esac
        done
      fi
      _json_kind=c
      _json_text=
      ;;
    *)
      if [[ $_json =~ $JSON_LITERAL_RE ]]; then
        _json_kind=${BASH_REMATCH[1]:0:1}
      elif [[ $_json =~ $JSON_NUMBER_RE ]]; then
        _json_kind=d
      else
        return 1
      fi
      _json_text=${BASH_REMATCH[0]}
      _json=${_json:${#BASH_REMATCH[0]}}
      ;;
  esac
}

# The members of the check reply, as "<kind>:<text>"; empty when absent. A
# member given twice keeps its last value.
_json_keep() {
  case $1 in
    hasLatest) REPLY_HAS_LATEST="$_json_kind:$_json_text" ;;
    latestVersion) REPLY_LATEST_VERSION="$_json_kind:$_json_text" ;;
    downloadUrl) REPLY_DOWNLOAD_URL="$_json_kind:$_json_text" ;;
    sha256) REPLY_SHA256="$_json_kind:$_json_text" ;;
  esac
}

# Reads the check reply $1; fails when it is not one JSON object.
read_check_reply() {
  REPLY_HAS_LATEST= REPLY_LATEST_VERSION= REPLY_DOWNLOAD_URL= REPLY_SHA256=
  _json=$1
  _json_skip_ws
  [[ ${_json:0:1} == '{' ]] || return 1
  _json_value 0 || return 1
  _json_skip_ws
  [[ -z $_json ]]
}

# The text of a member that must be a string; empty otherwise.
string_member() {
  case $1 in
    s:*) printf '%s' "${1#s:}" ;;
  esac
}

# ---------------------------------------------------------------------------
# The update

# Runs an agent binary with "version", within a time limit and a size limit.
# It does not inherit the lock.
agent_version_output() {
  timeout -s KILL "$VERSION_TIME_LIMIT" "$1" version 2>/dev/null 9>&- | head -c "$VERSION_MAX_BYTES"
}

trap 'rm -f -- "$STAGED_AGENT_PATH"' EXIT
trap 'exit 1' HUP INT TERM

if ! { exec 9>"$LOCK_FILE"; } 2>/dev/null; then
  fail "Could not open the lock file $LOCK_FILE"
fi
if ! flock -n 9; then
  log_info "Another updater already holds the lock. Nothing to do."
  exit 0
fi

log_info "Updater started. Agent path: $AGENT_PATH"
# Left behind by an earlier run that was killed.
rm -f -- "$AGENT_DIR"/.agent.update.*

if [[ $UPGRADE_CHECK_HOST != https://* ]]; then
  fail "The update service address is not an https URL: $UPGRADE_CHECK_HOST"
fi

ARCHITECTURE_DETECTED=$(dpkg --print-architecture 2>/dev/null)
case $ARCHITECTURE_DETECTED in
  amd64) ARCHITECTURE_VAL=amd64 ;;
  aarch64 | arm64) ARCHITECTURE_VAL=arm64 ;;
  armhf) ARCHITECTURE_VAL=armv7 ;;
  *) fail "Unsupported package architecture: $ARCHITECTURE_DETECTED" ;;
esac
log_info "Mapped package architecture '$ARCHITECTURE_DETECTED' to agent architecture '$ARCHITECTURE_VAL'"

if [[ ! -f $AGENT_PATH || ! -x $AGENT_PATH ]]; then
  fail "Agent binary is missing or not executable at $AGENT_PATH"
fi

log_info "Reading current agent version"
version_output=$(agent_version_output "$AGENT_PATH")
[[ -n $version_output ]] || fail "Could not determine current agent version"
# Line 1 is the version; agents print further lines after it.
AGENT_VERSION=${version_output%%$'\n'*}
AGENT_VERSION=${AGENT_VERSION//[[:space:]]/}
[[ -n $AGENT_VERSION ]] || fail "Could not determine current agent version"
# Agents built before variants existed print no "variant:" line.
AGENT_VARIANT=
while IFS= read -r line; do
  if [[ $line == variant:* ]]; then
    read -r _ AGENT_VARIANT _ <<<"$line"
    AGENT_VARIANT=${AGENT_VARIANT//[[:space:]]/}
    break
  fi
done <<<"$version_output"
log_info "Current agent version: $AGENT_VERSION (variant: ${AGENT_VARIANT:-pre-manifest})"

CHECK_URL="$UPGRADE_CHECK_HOST/api/agents/upgrade-agent/check?currentVersion=$AGENT_VERSION&architecture=$ARCHITECTURE_VAL"
# Left out for an agent without a variant, so that the service can tell the two apart.
if [[ -n $AGENT_VARIANT ]]; then
  CHECK_URL+="&variant=${AGENT_VARIANT//+/%2B}"
fi
log_info "Checking for update using $CHECK_URL"
if ! response=$(curl -sS --globoff --proto =https --proto-redir =https \
  --connect-timeout "$CHECK_CONNECT_TIMEOUT" --max-time "$CHECK_MAX_TIME" \
  --max-filesize "$CHECK_MAX_BYTES" --url "$CHECK_URL" 2>&1); then
  fail "Upgrade check request failed: $(without_queries "$response")"
fi
log_info "Upgrade check response: $(without_queries "$response")"

if ! read_check_reply "$response"; then
  fail "Upgrade check response is not a JSON object"
fi
case $REPLY_HAS_LATEST in
  t:* | s:true) HAS_LATEST=true ;;
  *) HAS_LATEST=${REPLY_HAS_LATEST#?:} ;;
esac
LATEST_VERSION=$(string_member "$REPLY_LATEST_VERSION")
DOWNLOAD_URL=$(string_member "$REPLY_DOWNLOAD_URL")
EXPECTED_SHA256=$(string_member "$REPLY_SHA256")
shown_url=${DOWNLOAD_URL%%[?#]*}
log_info "Parsed upgrade check. hasLatest='$HAS_LATEST', latestVersion='$LATEST_VERSION', downloadUrl='$shown_url'"

if [[ $HAS_LATEST == true ]]; then
  log_info "Agent is already on the latest version. No update required."
  exit 0
fi

if [[ ! $DOWNLOAD_URL =~ $DOWNLOAD_URL_RE ]]; then
  fail "Upgrade is required, but Ostrevan returned no usable download URL"
fi
if [[ ! $LATEST_VERSION =~ $VERSION_RE ]]; then
  fail "Upgrade is required, but Ostrevan returned no usable latest version"
fi

log_info "Update available. Current version '$AGENT_VERSION', target version '$LATEST_VERSION'"
log_info "Downloading replacement agent binary to $STAGED_AGENT_PATH"
if ! download_output=$(curl -sS --fail --location --globoff --proto =https --proto-redir =https \
  --connect-timeout "$DOWNLOAD_CONNECT_TIMEOUT" --max-time "$DOWNLOAD_MAX_TIME" \
  --output "$STAGED_AGENT_PATH" --url "$DOWNLOAD_URL" 2>&1); then
  fail "Agent binary download failed: $(without_queries "$download_output")"
fi

if [[ ! -f $STAGED_AGENT_PATH || ! -s $STAGED_AGENT_PATH ]]; then
  fail "Downloaded agent binary is missing or empty at $STAGED_AGENT_PATH"
fi
staged_size=$(wc -c <"$STAGED_AGENT_PATH")
log_info "Downloaded replacement agent binary. Size: ${staged_size//[[:space:]]/} bytes"

# Before the file is made executable or run.
staged_sha256=$(sha256sum -- "$STAGED_AGENT_PATH" 2>/dev/null)
staged_sha256=${staged_sha256%% *}
if [[ ! $EXPECTED_SHA256 =~ $SHA256_RE || $staged_sha256 != "$EXPECTED_SHA256" ]]; then
  fail "Downloaded agent binary failed integrity check"
fi

chmod +x -- "$STAGED_AGENT_PATH" || fail "Failed to make the downloaded agent executable"

DOWNLOADED_VERSION=$(agent_version_output "$STAGED_AGENT_PATH")
DOWNLOADED_VERSION=${DOWNLOADED_VERSION%%$'\n'*}
DOWNLOADED_VERSION=${DOWNLOADED_VERSION//[[:space:]]/}
[[ -n $DOWNLOADED_VERSION ]] || fail "Downloaded agent binary failed version check"
if [[ $DOWNLOADED_VERSION != "$LATEST_VERSION" ]]; then
  fail "Downloaded agent binary version '$DOWNLOADED_VERSION' does not match expected '$LATEST_VERSION'"
fi
log_info "Downloaded agent binary verified as version $DOWNLOADED_VERSION"

# A rename: the running agent keeps executing the file it started from.
mv -f -- "$STAGED_AGENT_PATH" "$AGENT_PATH" || fail "Failed to replace agent binary. The running agent is untouched."
log_info "Agent binary replaced successfully"

log_info "Restarting zembrik service"
service zembrik restart >/dev/null 2>&1 9>&- || fail "Failed to restart zembrik service after replacement"
log_info "Update to $DOWNLOADED_VERSION completed successfully. Zembrik service restarted."
