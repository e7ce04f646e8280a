#!/bin/sh
# Makes modem56k.ul, the dial-up modem ring tone: 132431 samples of 8-bit G.711 mu-law at
# 8000 Hz, one channel. Wholly synthesised with sox: dial tone, dialled digits, ring-back,
# answer tone, then the whistles and hiss of two modems training.
set -e
cd "$(dirname "$0")"
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
f="-r 8000 -c 1 -b 16 -e signed"
sox -R -n $f "$t/01.wav" synth 1.2 sine 350 sine 440 remix 1,2 gain -12
i=2
for d in "697 1209" "770 1336" "852 1477" "941 1336" "770 1209" "852 1336" "697 1477"; do
  set -- $d
  sox -R -n $f "$t/0$i.wav" synth 0.09 sine "$1" sine "$2" remix 1,2 gain -10 pad 0 0.06
  i=$((i + 1))
done
sox -R -n $f "$t/10.wav" synth 1.6 sine 440 sine 480 remix 1,2 gain -14 pad 0.3 0.8
sox -R -n $f "$t/11.wav" synth 2.6 sine 2100 gain -9 pad 0 0.1
sox -R -n $f "$t/12.wav" synth 1.5 sine 980 sine 1180 remix 1,2 gain -10 tremolo 12 60
sox -R -n $f "$t/13.wav" synth 2.0 sine 1200:2400 gain -11 pad 0.05 0
sox -R -n $f "$t/14.wav" synth 2.2 whitenoise sine 1800 remix 1,2 sinc 300-3300 gain -8 tremolo 7 40
sox -R -n $f "$t/15.wav" synth 4.0 pinknoise sinc 600-3000 gain -6 fade t 0 4.0 0.5
sox -R "$t"/[01]*.wav "$t/all.wav"
sox -R "$t/all.wav" -r 8000 -c 1 -t ul modem56k.ul pad 0 1 trim 0 132431s
