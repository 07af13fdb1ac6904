#!/usr/bin/env python3
"""Writes the shipped .par files of both engine forms and the identity filter tables.

The values are those of the built-in block of the first form; the beamforming form adds
identity filters (beam 0 = microphone 0, beam 1 = microphone 1) and a noise reference that is
switched off (noise_mix_w[1] = 0), a sound start for an uncalibrated microphone pair.
Run from this folder: python3 make_par.py
"""
import struct

OFF = -999  # dB: a factor that is stored as 0 (or, as a threshold, as +infinity with 999)
INF = 999

def lines_common(form):
    out = []
    def put(key, value):
        out.append(f"{key} = {value}")
    def arr(key, values):
        for i, v in enumerate(values):
            put(f"{key}[{i}]", v)

    put("all_bypass", 0)
    syk1 = [0, 4, 8, 12, 16, 24, 32, 47, 62, 96, 131, 256, 512]
    tbl = [0, 4, 8, 12, 16, 20, 24, 29, 33, 40, 45, 52, 55]
    syk2 = []
    for b in range(12):
        count = tbl[b + 1] - tbl[b]
        width = syk1[b + 1] - syk1[b]
        syk2 += [syk1[b] + i * width // count for i in range(count)]
    syk2.append(512)
    put("syk1.nbin", 12); arr("syk1.f", syk1)
    put("syk2.nbin", 55); arr("syk2.f", syk2)
    arr("nbin_param_tbl", tbl)
    put("ain.stage_num", 2)
    arr("ain.type", [2, 2]); arr("ain.Q", [0.707, 0.707]); arr("ain.f0", [50, 50]); arr("ain.gain", [0, 0])
    if form == 2:
        put("fd_fbf_ain_flt[0][0]", "flt_impulse.bin")
        put("fd_fbf_ain_flt[0][1]", "flt_zero.bin")
        put("fd_fbf_ain_flt[1][0]", "flt_zero.bin")
        put("fd_fbf_ain_flt[1][1]", "flt_impulse.bin")
    put("ana.fnum_base_out", 0); put("ana.fnum_out", 512)
    def pwr(p, init, up, dn):
        put(p + "Pin_init", init); put(p + "PWCup", up); put(p + "PWCdn", dn)
    def nl(p, wait, noise, voice, init):
        put(p + "init_wait", wait); put(p + "update_cycle_noise", noise)
        put(p + "update_cycle_voice", voice); put(p + "Nin_init", init)
    pwr("pwr_snd.", -99, 100, 100)
    nl("nl_snd.", 600, 1000, 1000, 30)
    pwr("pwr_snd_vd.", -99, 50, 50)
    put("vds.ID", 1)
    arr("vds.Nef_floor", [-40] * 4 + [-50] * 8)
    arr("vds.vd_w", [0.5] + [0.8] * 7 + [0.1, 0, 0, 0])
    put("vds.th_coef", -10); put("vds.upc_fb", 0); put("vds.dnc_fb", 100)
    pwr("pwr_bf.", -90, 10, 10)
    pwr("pwr_bf_nl.", -90, 50, 50)
    nl("nl_bf.", 600, 1000, 2000, 0)
    nl("nl2_bf.", 600, 1000, 1000, 0)
    put("nl2_bf.base_freq", 1); put("nl2_bf.freq_dh_pwc", 0.3)
    put("nl2_bf.freq_dh_up_coef", 0.5); put("nl2_bf.freq_dh_dn_coef", -0.3)

    p = "ns_nr."
    arr(p + "eq", [0] * 55)
    put(p + "bypass", 0); put(p + "ID", 1); put(p + "dly_frame", 0)
    put(p + "nw_det_band_min", 0); put(p + "nw_det_band_max", 4)
    arr(p + "nw_start_nbin", [2, 3, 5]); arr(p + "nw_end_nbin_param", [2, 3, 5])
    arr(p + "nw_det_th", [INF] * 3); arr(p + "freq_dh_pwc", [0.25] * 3)
    rows = [[1] * 12, [0] + [1] * 11, [0, 0] + [1] * 10]
    for i in range(3):
        arr(p + f"g_floor_nw[{i}]", [-20] * 12)
        arr(p + f"nw_ns_sub_coef[{i}]", rows[i])
    arr(p + "g_floor_ns", [OFF] * 12)
    for k in ("pwc_g_up_voice", "pwc_g_up_noise", "pwc_g_dn_voice", "pwc_g_dn_noise"):
        arr(p + k, [12] * 12)
    arr(p + "sig_ns_sub_coef_voice", [3, 3, 3, 2.5] + [2] * 8)
    arr(p + "sig_ns_sub_coef_noise", [3, 3, 3, 2.5, 2.5] + [2] * 7)
    put(p + "ns_mgn_voice", 0.2); put(p + "ns_mgn_noise", 0.2)
    put(p + "nw_mgn_voice", 0); put(p + "nw_mgn_noise", 0)
    arr(p + "mask_pwc_up", [-10, -10, -8, -6, -6, -6, -6, -6, -12, -20, -20, -20])
    arr(p + "mask_pwc_dn", [-99, -99, -15, -12] + [-8] * 8)
    arr(p + "mask_coef", [-99] * 12)
    put(p + "g_enf_coef_noise", 1); put(p + "g_enf_coef_voice", 1)
    for k, v in (("gn_nl_thi1", 0.4), ("gn_nl_thi2", 0.7), ("gn_nl_tho1", 0), ("gn_nl_tho2", 0.99),
                 ("avg_g_thi1", 0.3), ("avg_g_thi2", 0.7), ("avg_g_tho1", 0.1), ("avg_g_tho2", 0.99)):
        put(p + k, v)
    put(p + "sup_det_gn_th", 0.4); put(p + "sup_det_count_th", 6)
    arr(p + "sup_det_weight", [0.7, 1, 1, 1] + [0.7] * 8); put(p + "sup_det_weight_th", 4)
    for side, th in (("on", 2), ("off", 1)):
        put(p + f"vad_det_gn_th_{side}", 0.3)
        arr(p + f"vad_det_weight_{side}", [0, 0, 0, 0, 1, 1, 1] + [0.3] * 5)
        put(p + f"vad_det_weight_th_{side}", th)
        put(p + f"vad_det_count_th_{side}", 3)
    put(p + "comp_on", 0); put(p + "comp_gain", 0); put(p + "comp_pwc_up", 50); put(p + "comp_pwc_dn", 50)
    put(p + "comp_clip_th", 99); put(p + "comp_clip_gain", -20); put(p + "vol", 0)
    if form == 2:
        put(p + "nbin_avg_g_L", 0); put(p + "nbin_avg_g_H", 55)
        arr(p + "noise_mix_w", [1, 0])
        put(p + "nn_mgn_voice", 1); put(p + "nn_mgn_noise", 1)
        for k in ("noi_ns_sub_coef_voice", "noi_ns_sub_coef_noise", "noi_nn_sub_coef_voice",
                  "noi_nn_sub_coef_noise", "sig_nn_sub_coef_voice", "sig_nn_sub_coef_noise"):
            arr(p + k, [1] * 12)
        arr(p + "g_floor_nn", [OFF] * 12)

    put("paramID", 2 if form == 1 else 3)
    put("ana_pulse.fnum_base_out", 0); put("ana_pulse.fnum_out", 64)
    pulse = list(range(15)) + [16, 18, 20, 22, 24, 27, 30, 35, 48, 64]
    put("syk_pulse.nbin", 24); arr("syk_pulse.f", pulse)
    for t in ("syk_pulse_prm.", "syk_pulse_prm_ui."):
        put(t + "nbin", 3); arr(t + "f", [0, 4, 12, 64])
    arr("nbin_pulse_param_tbl", [0, 4, 12, 24]); arr("nbin_pulse_param_ui_tbl", [0, 4, 12, 24])
    put("diff_power.delay_frame", 3); put("diff_power.window_len", 10)
    q = "pulse_sup."
    put(q + "npm_num", 2); put(q + "bypass", 0)
    arr(q + "g_floor", [OFF] * 3); arr(q + "pwc_g_up", [300, 200, 150]); arr(q + "pwc_g_dn", [3] * 3)
    arr(q + "pwc_g_up_tail", [50, 30, 20]); arr(q + "pwc_g_up_tail_th", [-20] * 3)
    arr(q + "min_diff_p", [INF] * 3); arr(q + "min_npm_det", [15, 15])
    put(q + "pwc_g_up2pwc_in_up", 0.5); put(q + "pwc_g_dn2pwc_in_dn", 0.5)
    put(q + "min_diff_p2max_diff_p", 3); put(q + "min_npm_det2max_npm_det", 3)
    for k in ("mask_pwc_up", "mask_pwc_dn", "mask_coef"):
        arr(q + k, [-99] * 3)
    arr(q + "np_mgn_voice", [1] * 3); arr(q + "np_mgn_noise", [1] * 3)
    arr(q + "sig_np_sub_coef_voice", [2] * 3); arr(q + "sig_np_sub_coef_noise", [2] * 3)
    arr(q + "pwc_np_dn", [12, 8, 5]); arr(q + "pwc_npm_dn", [12, 8, 5])
    put(q + "g_enf_coef_noise", 1); put(q + "g_enf_coef_voice", 1)
    for k, v in (("avg_g_thi1", 0.3), ("avg_g_thi2", 0.5), ("avg_g_tho1", 0.1), ("avg_g_tho2", 0.99)):
        put(q + k, v)
    put(q + "sup_det_gn_th", 0.3); put(q + "sup_det_fnum_th", 3); put(q + "sup_det_count_th", 1)
    arr(q + "npm_band_num", [2, 2])
    arr(q + "npm_band[0]", [0, 22]); arr(q + "npm_band[1]", [1, 22])
    arr(q + "det_keep_num", [3] * 3); arr(q + "det_keep_npm_num", [3, 3])
    # 0: every bin of an npm group must rise by its even share of the group's threshold itself
    # (a rise of one band alone is speech); -1: the group's product alone decides.
    put(q + "npm_bin_floor", 0)
    put("pulse_sup_delay.delay", 640); put("pulse_sup_add_delay.delay", 1024)
    put("pulse_sup_add.gn_th", -3)
    pwr("pwr_pulse.", -99, 10, 10)
    nl("nl_pulse.", 300, 1000, 2000, 20)
    g = "ngen_f_pulse."
    put(g + "init_wait", 300); put(g + "lvl", OFF)
    arr(g + "target_gn", [-6] * 3); arr(g + "eq", [0] * 3); arr(g + "min_nl", [OFF] * 24)
    return out

HEADER = {1: "# Keyboard-noise cancel, first form: the values of the built-in block.\n",
          2: "# Keyboard-noise cancel with fixed beamforming: identity beamformer filters,\n"
             "# noise reference off; keystroke and noise settings as the first form.\n"}

for form, name in ((1, "knc.par"), (2, "bf_knc.par")):
    with open(name, "w") as f:
        f.write(HEADER[form])
        f.write("\n".join(lines_common(form)) + "\n")

taps = [0.0] * 384
with open("flt_zero.bin", "wb") as f:
    f.write(struct.pack("<384d", *taps))
taps[0] = 1.0
with open("flt_impulse.bin", "wb") as f:
    f.write(struct.pack("<384d", *taps))
