# Finds the item changes in a screen recording and counts the dark frames in
# each. Input: first a file of reference colours, "NAME Y U V" per item, then
# one line per recorded frame, "PTS_TIME Y U V" (signalstats means).
#
# A frame is steady when it lies within 15 of one item's colour; the frames
# between two steady runs belong to the change from the first item to the
# second (or, when both are the same item, to a dark flash within it). Black:
# mean luma under 40 (video range, black is 16). Dim: under half the darker
# item's luma. Frames before the first steady one (start-up) are left out.
#
# Writes every change to the file `out`; prints per change
# "FROM->TO times frames black dim black-ms worst-black-ms" and a line
# "TOTAL frames black lead-in-frames black-ms seconds".

NR == FNR { ry[$1] = $2; ru[$1] = $3; rv[$1] = $4; next }

# A frame lasts until the next one is captured.
function close_gap(from, to,    i, nb, nd, tb, lo, name, dt) {
    lo = ry[from] < ry[to] ? ry[from] : ry[to]
    nb = 0; nd = 0; tb = 0
    for (i = 1; i <= gap; i++) {
        dt = (i < gap ? gt[i + 1] : t) - gt[i]
        if (gy[i] < 40) { nb++; tb += dt }
        if (gy[i] < lo / 2) nd++
    }
    if (from == to && nb + nd == 0) return
    name = from "->" to
    printf "%-7s at %6.2fs: %3d frames (%4.0f ms) between, %3d black (%4.0f ms), %3d dim\n", name, gt[1], gap, (t - gt[1]) * 1000, nb, tb * 1000, nd > out
    count[name]++; between[name] += gap; black[name] += nb; dim[name] += nd; blackms[name] += tb * 1000
    if (tb * 1000 > worst[name]) worst[name] = tb * 1000
}

{
    t = $1; y = $2; u = $3; v = $4
    if (last != "") {
        frames++
        if (prevy < 40) blacktime += t - prevt
        if (y < 40) allblack++
    }
    prevt = t; prevy = y
    label = ""; best = 1e9
    for (k in ry) {
        dist = (y - ry[k]) ^ 2 + (u - ru[k]) ^ 2 + (v - rv[k]) ^ 2
        if (dist < best) { best = dist; label = k }
    }
    if (best > 15 ^ 2) label = ""
    if (label != "") {
        if (last == "") { frames = 1; start = t }
        if (last != "" && gap > 0) close_gap(last, label)
        else if (last != "" && label != last) { gt[1] = t; close_gap(last, label) }
        last = label; gap = 0
    } else if (last != "") {
        gap++; gy[gap] = y; gt[gap] = t
    } else {
        lead++
    }
}

END {
    for (k in count)
        printf "%s %d %d %d %d %.0f %.0f\n", k, count[k], between[k], black[k], dim[k], blackms[k], worst[k]
    printf "TOTAL %d %d %d %.0f %.1f\n", frames, allblack, lead, blacktime * 1000, t - start
}
