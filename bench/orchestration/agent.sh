# The instant agent: takes "cwd" and "label" from the request line, appends a
# line to one file in that folder and answers at once.
read -r request
cwd=$(printf '%s\n' "$request" | sed -n 's/.*"cwd":"\([^"]*\)".*/\1/p')
label=$(printf '%s\n' "$request" | sed -n 's/.*"label":"\([^"]*\)".*/\1/p')
echo "$label" >>"$cwd/notes.txt"
echo '{"type":"agent-result","text":"ok","sessionId":"s"}'
