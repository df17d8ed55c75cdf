#include "backend_fixture.h"

BackendFixture::BackendFixture(DevBackend::Options options) : m_backend(std::make_unique<DevBackend>(options))
{
    m_backend->start(0);
}

BackendFixture::~BackendFixture() = default;

HttpClientOptions BackendFixture::clientOptions() const
{
    HttpClientOptions o;
    o.baseUrl = m_backend->baseUrl();
    o.connectTimeoutMs = 5000;
    o.sendTimeoutMs = 5000;
    o.receiveTimeoutMs = 5000;
    o.extraCaCertificates = m_backend->caCertificates();
    return o;
}
