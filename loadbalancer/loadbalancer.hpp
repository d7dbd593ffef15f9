// The load balancer service's parts, for the program's entry:
//
//   auto cfg = loadbalancer::GetConfig(path);            // load and validate
//   auto [lg, lerr] = (*cfg)->GetLogger();
//   loadbalancer::SetLogBuffer(selfIngestBuffer);        // unless disabled
//   auto [noHttps, skip] = (*cfg)->HTTPSClientConfig();
//   auto ec = loadbalancer::newEndpointControl(noHttps, skip, datastore,
//                                              (*cfg)->Overrides, lg);
//   (*ec)->test();
//   auto [bind, port] = (*cfg)->HttpServerConfig();
//   auto [cert, key] = (*cfg)->HttpsConfig();
//   auto ws = loadbalancer::newWebserver((*cfg)->DisableRedirector(), (*cfg)->DisableHTTPS(),
//                                        (*cfg)->UpdateInterval(), (*cfg)->SessionTimeout(),
//                                        port, bind, cert, key, lg, *ec);
//   platform::Chan<platform::Error> q(1);
//   (*ws)->Start(q);  ...  (*ws)->Close();
#pragma once

#include "loadbalancer/config.hpp"
#include "loadbalancer/endpoints.hpp"
#include "loadbalancer/session.hpp"
#include "loadbalancer/timings.hpp"
#include "loadbalancer/webserver.hpp"
#include "loadbalancer/datastore_rpc.hpp"
