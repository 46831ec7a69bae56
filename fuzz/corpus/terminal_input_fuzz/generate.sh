#!/bin/sh
# Writes the seed inputs of the terminal input fuzzer into this directory:
# one file per family of sequences the terminal sends (run from anywhere).
cd "$(dirname "$0")" || exit 1
e=$(printf '\033')
printf 'hello\r\t \177\010\001\032\034\037\303\251\342\202\254\360\237\230\200' > text.seed
printf '%s' "${e}x${e}${e}${e}\r${e}\177${e}" > alt.seed
printf '%s' "${e}[A${e}[1;5B${e}[1;16C${e}[E${e}[F${e}[H${e}[1;2P${e}[Q${e}[I${e}[O${e}[Z" > csi.seed
printf '%s' "${e}[1~${e}[3;5~${e}[15~${e}[24~${e}[25~${e}[27;5;9~${e}[34~${e}[9~${e}[300~${e}[23\$${e}[24\$" > tilde.seed
printf '%s' "${e}OA${e}O5A${e}Op${e}Oy${e}OP${e}OX${e}Oj${e}O ${e}OZ${e}O" > ss3.seed
printf '%s' "${e}[97:65;2u${e}[97;5u${e}[57414u${e}[57399u${e}[57426;3u${e}[127u" > keyboard.seed
printf '%s' "${e}[<0;10;5M${e}[<32;11;5M${e}[<0;11;5m${e}[<64;1;1M${e}[<65;1;1M${e}[<3;1;1M${e}[M *%${e}[M#*%${e}[Ma!!" > mouse.seed
printf '%s' "${e}[200~a\rb${e}[A${e}x${e}[200~c${e}[201d${e}[201~q${e}[200~unended" > paste.seed
printf '%s' "${e}[?2026;2\$y${e}[?2026;0\$y${e}[?1000;1\$y${e}[1;2:3:4:5:6A${e}[1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1~${e}[99999999999999999999999999999~" > reports.seed
