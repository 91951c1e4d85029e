# ZMODEM download, run by the host with the caller's line as standard input and output.
# $1 COM port, $2 connect speed, $3 the file, in the caller's current directory.
exec sz -q -b -- "$3"
