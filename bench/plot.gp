# The ratio of each figure to its baseline, one bar per figure, with its
# target where it has one.
# usage: gnuplot -e "data='ratios.dat'; out='ratios.png'; n=ROWS" plot.gp
set terminal pngcairo size 1200, 120 + 26 * n font "sans,10"
set output out
set title "fieldkit / bare baseline, same run (green: target met, red: missed, grey: no target)"
set style fill solid 0.85 noborder
set grid xtics
set xtics nomirror
set ytics nomirror noenhanced font ",9"
set yrange [n - 0.5 : -0.5]
set xrange [0 : *]
set lmargin 58
set rmargin 4
set key top right box opaque
set arrow from 1, graph 0 to 1, graph 1 nohead dt 2 lc rgb "gray40" back
plot data using ($2 / 2):1:(0):2:($1 - 0.38):($1 + 0.38):4:ytic(5) with boxxyerror lc rgb variable notitle, \
     data using 2:1:(sprintf(" %.3f", $2)) with labels left font ",8" notitle, \
     data using 3:($1 - 0.45):(0):(0.9) with vectors nohead lw 3 lc rgb "black" title "target"
