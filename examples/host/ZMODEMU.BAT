# ZMODEM upload, run by the host with the caller's line as standard input and output.
# $1 COM port, $2 connect speed, $3 the file name that the host checked and made room for.
# The caller's program sends a name of its own, which is not trusted: the file is received into
# a private directory that the host does not show, and only then stored under $3.
dir=$(mktemp -d ./.zmodem.XXXXXX) || exit 1
trap 'rm -rf "$dir"' EXIT
(cd "$dir" && exec rz -q -b -R)
for f in "$dir"/* "$dir"/.[!.]*; do
  if [ -f "$f" ] && [ ! -L "$f" ]; then
    # -n: stored only where no file of that name is (one rename that never replaces): of two
    # callers on two nodes storing one name, the first keeps it and the other's copy is dropped.
    mv -n -T -- "$f" "./$3"  # -T: a directory (or a link to one) named $3 is not a way out
    break
  fi
done
