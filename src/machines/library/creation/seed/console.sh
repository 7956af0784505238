# Tovra: keep the serial console's size in step with its tile.
if [ "$(tty 2>/dev/null)" = /dev/hvc0 ]; then
  __tovra_resize() {
    local saved rows cols
    saved=$(stty -g)
    stty raw -echo min 0 time 5
    printf '\033[18t' > /dev/tty
    # -t 1: never hang the prompt when nothing answers (no console tile open).
    IFS=';' read -r -t 1 -d t _ rows cols < /dev/tty
    stty "$saved"
    [ -n "$cols" ] && stty rows "$rows" cols "$cols"
  }
  PROMPT_COMMAND="__tovra_resize${PROMPT_COMMAND:+;$PROMPT_COMMAND}"
fi
