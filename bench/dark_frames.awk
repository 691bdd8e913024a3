# Finds the item changes in a screen recording and measures the dark frames in
# each. Input: first a file of reference colours, "NAME Y U V" per item, then
# one line per recorded frame, "PTS_TIME Y U V" (signalstats means).
#
# A frame is steady when it lies within 15 of one item's colour; the frames
# between two steady runs belong to the change from the first item to the
# second (or, when both are the same item, to a dark flash within it). Black:
# mean luma under 40 (video range, black is 16). Dim: under half the darker
# item's luma. Frames before the first steady one (start-up) are left out.
#
# Dip: how far a change's darkest frame falls below the darkest point of a
# two-way fade over black. With the incoming item drawn at opacity t over the
# outgoing one at 1 - t, the luma above black (16) is t*B + (1 - t)^2*A, for A
# and B the outgoing and the incoming item's luma above black (each the mean
# of its steady run beside the change, without the run's two frames at either
# end, which may already belong to the fade); its least value is B - B^2/(4A)
# when B <= 2A, else A. The dip is that value less the darkest frame's luma
# above black, in percent of the darker item's: 0 or less follows the fade,
# and a change that goes through black dips by about 100.
#
# Writes every change to the file `out`; prints per change
# "FROM->TO times frames black dim black-ms worst-black-ms worst-dip darkest curve"
# (darkest and curve: the absolute lumas at the change with the worst dip) and
# a line "TOTAL frames black lead-in-frames black-ms seconds".

NR == FNR { ry[$1] = $2; ru[$1] = $3; rv[$1] = $4; next }

{
    n++; ft[n] = $1; fy[n] = $2
    label = ""; best = 1e9
    for (k in ry) {
        dist = ($2 - ry[k]) ^ 2 + ($3 - ru[k]) ^ 2 + ($4 - rv[k]) ^ 2
        if (dist < best) { best = dist; label = k }
    }
    fl[n] = best > 15 ^ 2 ? "" : label
}

# Mean luma of the steady run of frames [first, last], its ends left out when
# it is long enough to spare them.
function run_luma(first, last,    i, sum) {
    if (last - first >= 6) { first += 2; last -= 2 }
    sum = 0
    for (i = first; i <= last; i++) sum += fy[i]
    return sum / (last - first + 1)
}

# The change from run r to run r + 1, through the frames between them.
function change(r,    from, to, g0, g1, i, nb, nd, tb, lo, name, dt, a, b, low, curve, dark, dip) {
    from = rl[r]; to = rl[r + 1]
    g0 = re[r] + 1; g1 = rs[r + 1] - 1
    lo = ry[from] < ry[to] ? ry[from] : ry[to]
    nb = 0; nd = 0; tb = 0; dark = 1e9
    for (i = g0; i <= g1; i++) {
        dt = ft[i + 1] - ft[i]
        if (fy[i] < 40) { nb++; tb += dt }
        if (fy[i] < lo / 2) nd++
        if (fy[i] < dark) dark = fy[i]
    }
    if (from == to && nb + nd == 0) return
    name = from "->" to
    a = run_luma(rs[r], re[r]) - 16; b = run_luma(rs[r + 1], re[r + 1]) - 16
    if (a < 1) a = 1
    if (b < 1) b = 1
    curve = b <= 2 * a ? b - b * b / (4 * a) : a
    low = a < b ? a : b
    # With no frame between, the change went straight from one to the other.
    if (dark == 1e9) dark = 16 + low
    dip = (curve - (dark - 16)) / low * 100
    printf "%-7s at %6.2fs: %3d frames (%4.0f ms) between, %3d black (%4.0f ms), %3d dim; darkest %5.1f, fade curve %5.1f (%5.1f to %5.1f): dip %5.1f %%\n", name, ft[re[r]], g1 - g0 + 1, (ft[rs[r + 1]] - ft[re[r]]) * 1000, nb, tb * 1000, nd, dark, curve + 16, a + 16, b + 16, dip > out
    if (!(name in count) || dip > worstdip[name]) { worstdip[name] = dip; worstdark[name] = dark; worstcurve[name] = curve + 16 }
    count[name]++; between[name] += g1 - g0 + 1; black[name] += nb; dim[name] += nd; blackms[name] += tb * 1000
    if (tb * 1000 > worst[name]) worst[name] = tb * 1000
}

END {
    # Steady runs: rs..re, all of label rl; a new label starts a new run.
    runs = 0
    for (i = 1; i <= n; i++) {
        if (fl[i] == "") continue
        if (runs > 0 && fl[i] == rl[runs] && re[runs] == i - 1) { re[runs] = i; continue }
        runs++; rs[runs] = i; re[runs] = i; rl[runs] = fl[i]
    }
    for (r = 1; r < runs; r++) change(r)

    # A frame lasts until the next one is captured; start-up frames are left out.
    first = runs ? rs[1] : n + 1
    frames = 0; allblack = 0; blacktime = 0
    for (i = first; i <= n; i++) {
        frames++
        if (fy[i] < 40) { allblack++; if (i < n) blacktime += ft[i + 1] - ft[i] }
    }
    for (k in count)
        printf "%s %d %d %d %d %.0f %.0f %.1f %.1f %.1f\n", k, count[k], between[k], black[k], dim[k], blackms[k], worst[k], worstdip[k], worstdark[k], worstcurve[k]
    printf "TOTAL %d %d %d %.0f %.1f\n", frames, allblack, first - 1, blacktime * 1000, runs ? ft[n] - ft[first] : 0
}
