# ZMODEM download, run by the host with the caller's line as standard input and output.
# $1 COM port, $2 connect speed, $3 a path to the file the host checked, which sz sends under
# the name the file has on disk. It runs in the caller's current directory.
exec sz -q -b -- "$3"
