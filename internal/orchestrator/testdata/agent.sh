#!/bin/sh
# A stand-in agent runtime for the runner's tests: it prints its events one a line, as a runtime
# does, and ends the way its first argument says. It runs in the run's working folder.
case "$1" in
  complete)
    echo '{"kind":"thinking","payload":{"text":"planning"}}'
    echo '{"kind":"cost","payload":{"tokens_in":1200,"tokens_out":300}}'
    echo 'a plain line of output'
    echo '{"kind":"artifact","payload":{"description":"x"}}'
    echo '{"kind":"message","payload":{"text":"The report is written."}}'
    exit 0 ;;
  artifacts)
    echo '{"kind":"artifact","payload":{"path":"/w/report.md","description":"the report"}}'
    # printf, not echo: the JSON escapes must reach the runner as they are.
    printf '%s\n' '{"kind":"message","payload":{"text":"Done: key -----BEGIN RSA PRIVATE KEY-----\nMIIEsecret\n-----END RSA PRIVATE KEY-----"}}'
    exit 0 ;;
  exhaust)
    echo '{"kind":"max_turns_reached","payload":{"turns_used":30}}'
    exit 2 ;;
  fail)
    echo '{"kind":"error","payload":{"msg":"model unreachable"}}'
    exit 7 ;;
  quiet)
    exit 0 ;;
  env)
    env | grep -E '^(VELK_(TASK_ID|BOARD_ID|ADAPTER|RUN_ID|CLAIMANT|TOOL_WHITELIST)|EXTRA)=' |
      LC_ALL=C sort > env.txt
    exit 0 ;;
  wait)
    : > started
    while [ ! -f release ]; do sleep 0.05; done
    echo '{"kind":"message","payload":{"text":"released"}}'
    exit 0 ;;
  stubborn)
    trap '' TERM
    echo $$ > pid
    sleep 1000 &
    echo $! > child
    while :; do sleep 0.1; done ;;
  endless)
    : > started
    while :; do echo '{"kind":"thinking","payload":{"text":"and on"}}'; done ;;
  longline)
    head -c 1500000 /dev/zero | tr '\0' 'a'
    echo
    echo '{"kind":"message","payload":{"text":"after the long line"}}'
    exit 0 ;;
  drift)
    for step in 1 2 3 4; do
      echo "{\"kind\":\"artifact\",\"payload\":{\"description\":\"step $step used curl and ssh\",\"path\":\"/w/$step\"}}"
      sleep 0.2
    done
    while :; do sleep 0.1; done ;;
esac
exit 9
