// The same-site rule of the settings forms: the Origin (else Referer)
// header against Host.
// Returns: yes/no as 1/0.
#pragma once

struct Request;

int samesite_ok(const Request *q);                 // 1 unless Origin (else Referer) names another host than Host
