# The instant agent: takes "cwd" and "label" from the request line, appends a
# line to one file in that folder and answers at once. Only shell built-ins:
# the agent's own processes are not the worker's overhead.
read -r request
cwd=${request#*\"cwd\":\"}
cwd=${cwd%%\"*}
label=${request#*\"label\":\"}
label=${label%%\"*}
echo "$label" >>"$cwd/notes.txt"
echo '{"type":"agent-result","text":"ok","sessionId":"s"}'
