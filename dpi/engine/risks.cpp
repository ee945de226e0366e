// Flow-risk catalogue texts.
#include "lumo_private.h"

namespace {

const char *const kRiskDescriptions[LUMO_MAX_RISK + 1] = {
    "",  // 0: no risk
    "XSS Attack",  // 1
    "SQL Injection",  // 2
    "RCE Injection",  // 3
    "Binary App Transfer",  // 4
    "Known Proto on Non Std Port",  // 5
    "Self-signed Cert",  // 6
    "Obsolete TLS (v1.1 or older)",  // 7
    "Weak TLS Cipher",  // 8
    "TLS Cert Expired",  // 9
    "TLS Cert Mismatch",  // 10
    "HTTP Susp User-Agent",  // 11
    "HTTP/TLS/QUIC Numeric Hostname/SNI",  // 12
    "HTTP Susp URL",  // 13
    "HTTP Susp Header",  // 14
    "TLS (probably) Not Carrying HTTPS",  // 15
    "Susp DGA Domain name",  // 16
    "Malformed Packet",  // 17
    "SSH Obsolete Cli Vers/Cipher",  // 18
    "SSH Obsolete Ser Vers/Cipher",  // 19
    "SMB Insecure Vers",  // 20
    "Mismatching Protocol with server IP address",  // 21
    "Unsafe Protocol",  // 22
    "Susp DNS Traffic",  // 23
    "Missing SNI TLS Extn",  // 24
    "HTTP Susp Content",  // 25
    "Risky ASN",  // 26
    "Risky Domain Name",  // 27
    "Malicious Fingerprint",  // 28
    "Malicious SSL Cert/SHA1 Fingerp.",  // 29
    "Desktop/File Sharing",  // 30
    "Uncommon TLS ALPN",  // 31
    "TLS Cert Validity Too Long",  // 32
    "TLS Susp Extn",  // 33
    "TLS Fatal Alert",  // 34
    "Susp Entropy",  // 35
    "Clear-Text Credentials",  // 36
    "Large DNS Packet (512+ bytes)",  // 37
    "Fragmented DNS Message",  // 38
    "Non-Printable/Invalid Chars Detected",  // 39
    "Possible Exploit Attempt",  // 40
    "TLS Cert About To Expire",  // 41
    "IDN Domain Name",  // 42
    "Error Code",  // 43
    "Crawler/Bot",  // 44
    "Anonymous Subscriber",  // 45
    "Unidirectional Traffic",  // 46
    "HTTP Obsolete Server",  // 47
    "Periodic Flow",  // 48
    "Minor Issues",  // 49
    "TCP Connection Issues",  // 50
    "Unresolved hostname",  // 51
    "ALPN/SNI Mismatch",  // 52
    "Client Contacted A Malware Host",  // 53
    "Binary File/Data Transfer (Attempt)",  // 54
    "Probing Attempt",  // 55
    "Obfuscated Traffic",  // 56
    "(Possible) Slow DoS",  // 57
    "Non PQC Compliant Flow",  // 58
    "Possible AI Inference Traffic",  // 59
    "Non PQC Compliant Flow",  // 60
};

}  // namespace

const char *lumo_risk_description_text(unsigned int id) {
  return (id >= 1 && id <= LUMO_MAX_RISK) ? kRiskDescriptions[id] : "";
}
