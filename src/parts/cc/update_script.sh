#!/bin/bash
# Replaces the installed Zembrik agent with the newest release that the update
# service offers for this device, then restarts the agent's service.
#
# The agent starts this script as a transient service unit, so that it
# outlives the agent's restart. Every message goes to the system logger; the
# agent never learns the outcome.
#
# Nothing the update service sends is run, evaluated or left unquoted: its
# reply is read by the JSON reader below and every value is checked against the
# shape it must have. The download comes over https only, with the peer
# verified; when the reply offers a SHA-256 digest, the download is made
# executable only after it matched.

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
# The check reply is one small JSON object; anything larger is not one. The
# limit is counted on the bytes read: curl's --max-filesize lets a reply
# without a Content-Length through.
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
# the JSON string or word it stands in. One sed pass, whatever the number of
# queries.
without_queries() {
  printf '%s\n' "$1" | sed -E 's/(\?|\\u003[fF])([^"\\[:space:]]|\\.)*/?.../g'
}

# ---------------------------------------------------------------------------
# JSON
#
# Devices have bash but no JSON tool that can be relied on, so the reply is
# read here: a strict reader of one JSON object that keeps the top-level
# members this script needs, wherever they stand and however they are spaced.
# grep cuts the reply into tokens and awk checks their grammar, each in one
# pass; a token-by-token walk in bash would hold the update lock for seconds
# on a reply of the largest accepted size.

# One token per match: a string, a number, a literal, a structural character,
# or any other single character, which the grammar refuses. Blanks between
# tokens match nothing and drop out; a string cannot hold a raw line break, so
# grep's lines never split one.
JSON_TOKEN_RE='"([^"\\[:cntrl:]]|\\["\\/bfnrt]|\\u[0-9A-Fa-f]{4})*"|-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?|true|false|null|[^ '$'\t\r'']'

# Reads the tokens, one a line, as one JSON object. Prints the kept top-level
# members as "<name><tab><kind>:<text>" (kind s string, t true, f false,
# n null, d number, c object or array; a string's text still escaped); a
# member given twice keeps its last value. Exits 1 when the text is not one
# JSON object.
JSON_READER_AWK='
function unescape(s,    out, i, c, h, code) {
  out = ""
  while ((i = index(s, "\\")) > 0) {
    out = out substr(s, 1, i - 1)
    c = substr(s, i + 1, 1)
    s = substr(s, i + 2)
    if (c == "u") {
      h = substr(s, 1, 4)
      s = substr(s, 5)
      code = hex(h)
      # Only printable ASCII is decoded: no name this reader keeps has more.
      c = (code >= 32 && code < 127) ? sprintf("%c", code) : "\\u" h
    } else if (c == "b") c = "\b"
    else if (c == "f") c = "\f"
    else if (c == "n") c = "\n"
    else if (c == "r") c = "\r"
    else if (c == "t") c = "\t"
    out = out c
  }
  return out s
}
function hex(h,    n, k) {
  n = 0
  for (k = 1; k <= 4; k++) n = n * 16 + index("0123456789abcdef", tolower(substr(h, k, 1))) - 1
  return n
}
function refuse() { bad = 1; exit }
# A value has ended: the top-level member it belongs to is kept, and the
# container around it (if any) waits for a comma or its end.
function value_done(kind, text) {
  if (depth == 0) { state = "end"; return }
  if (depth == 1 && (key == "hasLatest" || key == "latestVersion" || key == "downloadUrl" || key == "sha256"))
    kept[key] = kind ":" text
  state = "after"
}
function expecting_value() { return state == "value" || state == "value or ]" || state == "start" }
BEGIN { state = "start"; depth = 0 }
{
  t = $0
  if (state == "end") refuse()
  if (t == "{" || t == "[") {
    if (!expecting_value() || (state == "start" && t != "{")) refuse()
    type[++depth] = t
    state = (t == "{") ? "key or }" : "value or ]"
  } else if (t == "}" || t == "]") {
    if (!(state == "after" || state == (t == "}" ? "key or }" : "value or ]"))) refuse()
    if (type[depth] != (t == "}" ? "{" : "[")) refuse()
    depth--
    value_done("c", "")
  } else if (t == ",") {
    if (state != "after") refuse()
    state = (type[depth] == "{") ? "key" : "value"
  } else if (t == ":") {
    if (state != ":") refuse()
    state = "value"
  } else if (state == "key" || state == "key or }") {
    if (length(t) < 2 || t !~ /^".*"$/) refuse()
    # A name this reader keeps is short however it is escaped; a long key is
    # not unescaped at all.
    if (depth == 1) key = (length(t) <= 100) ? unescape(substr(t, 2, length(t) - 2)) : ""
    state = ":"
  } else if (!expecting_value() || state == "start") {
    refuse()
  } else if (length(t) >= 2 && t ~ /^".*"$/) {
    value_done("s", substr(t, 2, length(t) - 2))
  } else if (t == "true" || t == "false" || t == "null") {
    value_done(substr(t, 1, 1), t)
  } else if (t ~ /^-?[0-9]/) {
    value_done("d", t)
  } else {
    refuse()
  }
}
END {
  if (bad || state != "end") exit 1
  for (name in kept) printf "%s\t%s\n", name, kept[name]
}
'

# Unescapes the body of a JSON string into _json_text, in one pass over its
# pieces between backslashes. A \u escape outside printable ASCII stays as it
# was written: no value this script uses may hold such a character, and the
# checks of those values refuse the backslash.
_json_unescape() {
  local s=$1 piece c hex i n
  local -a pieces parts
  if [[ $s != *\\* ]]; then
    _json_text=$s
    return
  fi
  local - IFS='\'
  set -f
  # Each piece after the first begins with an escape's letter; an empty one
  # is the first half of "\\", and the piece after it is plain text.
  pieces=($s)
  n=${#pieces[@]}
  parts=("${pieces[0]}")
  for ((i = 1; i < n; i++)); do
    piece=${pieces[i]}
    if [[ -z $piece ]]; then
      parts+=('\' "${pieces[i + 1]}")
      ((i++))
      continue
    fi
    c=${piece:0:1}
    piece=${piece:1}
    case $c in
      '"' | '/') ;;
      b) c=$'\b' ;;
      f) c=$'\f' ;;
      n) c=$'\n' ;;
      r) c=$'\r' ;;
      t) c=$'\t' ;;
      u)
        hex=${piece:0:4}
        piece=${piece:4}
        if ((16#$hex >= 0x20 && 16#$hex < 0x7f)); then
          printf -v c '%b' "\\x${hex:2:2}"
        else
          c="\\u$hex"
        fi
        ;;
    esac
    parts+=("$c" "$piece")
  done
  IFS=
  _json_text="${parts[*]}"
}

# Reads the check reply $1 into REPLY_HAS_LATEST, REPLY_LATEST_VERSION,
# REPLY_DOWNLOAD_URL and REPLY_SHA256 ("<kind>:<text>", empty when absent);
# fails when it is not one JSON object.
read_check_reply() {
  local members name value
  REPLY_HAS_LATEST= REPLY_LATEST_VERSION= REPLY_DOWNLOAD_URL= REPLY_SHA256=
  members=$(printf '%s\n' "$1" | grep -aoE -- "$JSON_TOKEN_RE" | awk "$JSON_READER_AWK") || return 1
  while IFS=$'\t' read -r name value; do
    case $name in
      hasLatest) REPLY_HAS_LATEST=$value ;;
      latestVersion) REPLY_LATEST_VERSION=$value ;;
      downloadUrl) REPLY_DOWNLOAD_URL=$value ;;
      sha256) REPLY_SHA256=$value ;;
    esac
  done <<<"$members"
}

# The unescaped text of a member that must be a string; empty otherwise.
string_member() {
  case $1 in
    s:*)
      _json_unescape "${1#s:}"
      printf '%s' "$_json_text"
      ;;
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
# One byte more than the limit is read, to tell a reply at the limit from a
# larger one; head's exit ends curl at its next write. Neither holds the lock.
response=$(
  set -o pipefail
  curl -sS --globoff --proto =https --proto-redir =https \
    --connect-timeout "$CHECK_CONNECT_TIMEOUT" --max-time "$CHECK_MAX_TIME" \
    --url "$CHECK_URL" 2>&1 9>&- | head -c "$((CHECK_MAX_BYTES + 1))" 9>&-
)
check_status=$?
if ((${#response} > CHECK_MAX_BYTES)); then
  fail "Upgrade check response is larger than $CHECK_MAX_BYTES bytes"
fi
if ((check_status != 0)); then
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
# The update service need not offer a digest; one it offers must be usable,
# which is known before anything is downloaded.
if [[ -n $REPLY_SHA256 && ! $EXPECTED_SHA256 =~ $SHA256_RE ]]; then
  fail "Downloaded agent binary failed integrity check"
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
if [[ -z $REPLY_SHA256 ]]; then
  log_info "Update service offered no SHA-256 digest; relying on the verified https download"
else
  staged_sha256=$(sha256sum -- "$STAGED_AGENT_PATH" 2>/dev/null)
  staged_sha256=${staged_sha256%% *}
  if [[ $staged_sha256 != "$EXPECTED_SHA256" ]]; then
    fail "Downloaded agent binary failed integrity check"
  fi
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
