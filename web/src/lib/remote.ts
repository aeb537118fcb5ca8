// Pairing with the user's cloud account through the remote plug-in, and the transport mode.

import { api } from './api';

export interface RemoteStatus {
  configured: boolean;
  enabled: boolean;
  paired: boolean;
  device_id: string;
  account_id: string;
  conn_state: string;
  restart_count: number;
}

export interface TransportInfo {
  mode: string;
  available: string[];
}

export const remoteStatus = () => api<RemoteStatus>('GET', '/api/remote/status');
export const pairDevice = (token: string, deviceName: string) =>
  api<{ paired: boolean; device_id: string; account_id: string }>('POST', '/api/remote/pair', {
    token,
    device_name: deviceName,
  });
export const verifyRemote = () => api<{ connected: boolean; message: string }>('POST', '/api/remote/verify');
export const unpairDevice = () => api<{ unpaired: boolean }>('POST', '/api/remote/unpair');
export const getTransport = () => api<TransportInfo>('GET', '/api/transport');
export const setTransport = (mode: string) => api<TransportInfo>('PUT', '/api/transport', { mode });

// A further device's join through the relay: the same steps as `torvelin remote join`.
export interface JoinRequestView {
  request_id: string;
  device_id: string;
  code: string; // the comparison code both devices show
  approved: boolean;
}

export interface JoinStatus {
  // not-configured | not-paired | member | approved | requested | not-joined
  state: string;
  device_id: string;
  account_id: string;
  request_id: string; // this device's request, when the relay holds one
  code: string;
  requests: JoinRequestView[];
  list_error?: string;
}

export const joinStatus = () => api<JoinStatus>('GET', '/api/remote/join');
export const requestJoin = () => api<{ request_id: string; code: string }>('POST', '/api/remote/join/request');
export const approveJoin = (requestId: string) =>
  api<{ request_id: string; device_id: string }>('POST', '/api/remote/join/approve', { request_id: requestId });
