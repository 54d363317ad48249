/*
 * Windows: the certificates of the current user's view of the "ROOT" system
 * store (which includes the machine's trusted roots), opened read-only by
 * its wide name and enumerated with CertEnumCertificatesInStore.
 */
#include <windows.h>

#include <wincrypt.h>

#include "platform/system_trust.h"

int32_t platform_each_trusted_root(platform_certificate_fn each, void *user_data,
                                   int32_t *os_error) {
    if (os_error != nullptr)
        *os_error = 0;
    HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
    if (store == nullptr) {
        if (os_error != nullptr)
            *os_error = int32_t(GetLastError());
        return -1;
    }
    int32_t count = 0;
    PCCERT_CONTEXT certificate = nullptr;
    /* Each call frees the previous context; the loop ends with null. */
    while ((certificate = CertEnumCertificatesInStore(store, certificate)) != nullptr) {
        if ((certificate->dwCertEncodingType & X509_ASN_ENCODING) == 0 ||
            certificate->cbCertEncoded > 0x7fffffff)
            continue;
        each(user_data, certificate->pbCertEncoded, int32_t(certificate->cbCertEncoded));
        count++;
    }
    CertCloseStore(store, 0);
    return count;
}
