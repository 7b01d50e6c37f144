// The root of the page: all page state, the status polling, the host calls
// behind every user action, and the frame around the screen.
import { useEffect, useMemo, useState } from 'preact/hooks';
import { T } from './controls/tokens';
import { hostApi as api } from './host/hostApi';
import {
  ConnectionState,
  type CameraChange,
  type DaemonSettings,
  type DeviceInfo,
  type DiagnosticsReport,
  type PairingInfo,
  type UiStatus,
} from './host/types';
import { renewalDelayMs } from './offerRenewal';
import { DevicesScreen } from './screens/DevicesScreen';
import { DiagnosticsScreen } from './screens/DiagnosticsScreen';
import { LiveScreen } from './screens/LiveScreen';
import { PairingScreen } from './screens/PairingScreen';
import { ReconnectingScreen } from './screens/ReconnectingScreen';
import { SettingsScreen } from './screens/SettingsScreen';
import { TrayPopover } from './screens/TrayPopover';
import { WelcomeScreen } from './screens/WelcomeScreen';
import { StatusPoller, viewAfterPoll, type View } from './statusPolling';
import { hasPaired, markPaired } from './storage';

export const DEFAULT_ACCENT = '#0B7A5F';

export function App() {
  const [view, setView] = useState<View>(() => (hasPaired() ? 'reconnecting' : 'welcome'));
  const [accent, setAccent] = useState(DEFAULT_ACCENT);
  // Held in a fresh box on every answer: a host may hand back the same status
  // object it changed in place, and the screen must still redraw.
  const [statusBox, setStatusBox] = useState<{ status: UiStatus | null }>({ status: null });
  const [pairingInfo, setPairingInfo] = useState<PairingInfo | null>(null);
  const [devices, setDevices] = useState<DeviceInfo[]>([]);
  const [report, setReport] = useState<DiagnosticsReport | null>(null);
  const [settings, setSettings] = useState<DaemonSettings | null>(null);
  const status = statusBox.status;
  const setStatus = (next: UiStatus) => setStatusBox({ status: next });

  const poller = useMemo(
    () =>
      new StatusPoller(
        () => api.getStatus(),
        (next) => {
          const seenBefore = hasPaired();
          setStatus(next);
          if (next.state === ConnectionState.Connected) markPaired();
          setView((current) => viewAfterPoll(current, next.state, seenBefore));
        },
        (error) => console.error('Failed to get status:', error),
      ),
    [],
  );

  useEffect(() => {
    poller.restart();
    return () => poller.stop();
  }, [poller, view]);

  useEffect(() => {
    api.listPairedDevices().then(
      (list) => {
        setDevices(list);
        if (list.length > 0) markPaired();
      },
      (error) => console.error('Failed to list paired devices:', error),
    );
    api.getSettings().then(setSettings, (error) => console.error('Failed to get settings:', error));
  }, []);

  // While the Pairing screen shows a daemon's offer, a new one replaces it
  // once it has expired; each new offer is followed the same way. An answer
  // that arrives after the screen was left is dropped.
  useEffect(() => {
    if (view !== 'pairing' || pairingInfo === null) return;
    const delay = renewalDelayMs(pairingInfo, Date.now());
    if (delay === null) return;
    let shown = true;
    const timer = setTimeout(() => {
      api.startPairing().then(
        (info) => {
          if (shown) setPairingInfo(info);
        },
        (error) => console.error('Pairing error:', error),
      );
    }, delay);
    return () => {
      shown = false;
      clearTimeout(timer);
    };
  }, [view, pairingInfo]);

  // Runs one user action; a rejected host call ends it where it stands.
  const act = (steps: () => Promise<void>) => {
    steps().catch((error) => console.error('Host call failed:', error));
  };
  const refreshStatus = async () => setStatus(await api.getStatus());
  const refreshDevices = async () => setDevices(await api.listPairedDevices());

  const startPairing = () => {
    api.startPairing().then(
      (info) => {
        setPairingInfo(info);
        setView('pairing');
      },
      (error) => console.error('Pairing error:', error),
    );
  };
  const updateCamera = (change: CameraChange) =>
    act(async () => {
      await api.setCamera(change);
      await refreshStatus();
    });
  const updateAudio = (channels: number, quality: string, noiseSuppression?: boolean, echoCancellation?: boolean) =>
    act(async () => {
      await api.setAudio(channels, quality, noiseSuppression, echoCancellation);
      await refreshStatus();
    });
  const togglePause = () => {
    if (!status) return;
    act(async () => {
      await api.setPaused(!status.is_paused);
      await refreshStatus();
    });
  };
  const disconnect = () =>
    act(async () => {
      await api.disconnectSession();
      await refreshStatus();
      setView('welcome');
    });
  const toggleAutoConnect = (deviceId: string, autoConnect: boolean) =>
    act(async () => {
      await api.updateDevice(deviceId, autoConnect);
      await refreshDevices();
    });
  const forgetDevice = (deviceId: string) =>
    act(async () => {
      await api.forgetDevice(deviceId);
      await refreshDevices();
    });
  const updateSettings = (next: DaemonSettings) =>
    act(async () => {
      await api.updateSettings(next);
      setSettings(next);
    });
  // A phone may have paired since the list was last read.
  const openDevices = () => {
    act(refreshDevices);
    setView('devices');
  };
  const openDiagnostics = () => {
    api.getDiagnostics().then(setReport, (error) => console.error('Failed to get diagnostics:', error));
    setView('diagnostics');
  };

  let screen = null;
  switch (view) {
    case 'welcome':
      screen = <WelcomeScreen onGetStarted={startPairing} accent={accent} />;
      break;
    case 'pairing':
      screen = (
        <PairingScreen
          pairingInfo={pairingInfo}
          onBack={() => setView('welcome')}
          onOpenSettings={() => setView('settings')}
          onPairNearby={() => setView('connected')}
          accent={accent}
        />
      );
      break;
    case 'connected':
      if (status)
        screen = (
          <LiveScreen
            status={status}
            accent={accent}
            onOpenDiagnostics={openDiagnostics}
            onOpenSettings={() => setView('settings')}
            onUpdateCamera={updateCamera}
            onUpdateAudio={(channels, quality) => updateAudio(channels, quality)}
            onTogglePause={togglePause}
            onDisconnect={disconnect}
          />
        );
      break;
    case 'reconnecting':
      screen = (
        <ReconnectingScreen deviceName={status?.connected_device?.device_name ?? 'Phone'} onCancel={disconnect} />
      );
      break;
    case 'devices':
      screen = (
        <DevicesScreen
          devices={devices}
          activeDeviceId={status?.connected_device?.device_id}
          onBack={() => setView('settings')}
          onAddPhone={startPairing}
          onForgetDevice={forgetDevice}
          onToggleAutoConnect={toggleAutoConnect}
          accent={accent}
        />
      );
      break;
    case 'diagnostics':
      screen = <DiagnosticsScreen report={report} accent={accent} onBack={() => setView('connected')} />;
      break;
    case 'settings':
      if (settings)
        screen = (
          <SettingsScreen
            settings={settings}
            channels={status?.audio?.channels ?? 1}
            quality={status?.audio?.quality ?? 'balanced'}
            noiseSuppression={status?.audio?.noise_suppression ?? true}
            echoCancellation={status?.audio?.echo_cancellation ?? true}
            accent={accent}
            onBack={() => setView(status?.state === ConnectionState.Connected ? 'connected' : 'welcome')}
            onOpenDevices={openDevices}
            onUpdateAudio={updateAudio}
            onUpdateSettings={updateSettings}
            onSetAccent={setAccent}
          />
        );
      break;
    case 'tray':
      if (status)
        screen = (
          <TrayPopover
            status={status}
            accent={accent}
            onOpenApp={() => setView('connected')}
            onTogglePause={togglePause}
            onDisconnect={disconnect}
          />
        );
      break;
  }

  return (
    <div
      data-view={view}
      style={{
        width: '100vw',
        height: '100vh',
        borderRadius: 16,
        overflow: 'hidden',
        background: T.bgSurface,
        border: '1px solid rgba(0, 0, 0, 0.1)',
        display: 'flex',
        flexDirection: 'column',
      }}
    >
      <main style={{ flex: 1, minHeight: 0, overflowY: 'auto' }}>{screen}</main>
    </div>
  );
}
