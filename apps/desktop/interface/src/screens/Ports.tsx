// Ports: the process on a port, favourite ports with their listeners, kill and remove.
import { AlertCircle, Network, Plus, Search, Skull, Star, X } from "lucide-react";
import { AnimatePresence, motion } from "motion/react";
import { useId, useState, type FormEvent, type ReactNode } from "react";

import { ConfirmDialog } from "../components/ConfirmDialog";
import { useToast } from "../components/Toast";
import {
  buttonClass,
  CountHeader,
  DialogHeader,
  EmptyView,
  inputClass,
  listCardClass,
  ModalFrame,
  ScreenLoader,
  Spinner,
} from "../components/ui";
import {
  isValidPort,
  useAddFavoritePort,
  useFavoritePorts,
  useKillProcessOnPort,
  usePortInfo,
  useRemoveFavoritePort,
} from "../hooks/queries";
import { failureText } from "../lib/errors";
import { activeLine, favoriteTitle, filterFavorites, readPort } from "../lib/ports";
import type { FavoritePort, PortProcessInfo } from "../lib/types";

interface KillTarget {
  port: number;
  info: PortProcessInfo;
}

export function PortsScreen() {
  const { data, isLoading } = useFavoritePorts();
  const favorites = data ?? [];
  const addFavorite = useAddFavoritePort();
  const removeFavorite = useRemoveFavoritePort();
  const kill = useKillProcessOnPort();
  const { showToast } = useToast();

  const [lookup, setLookup] = useState("");
  const [adding, setAdding] = useState(false);
  const [removing, setRemoving] = useState<FavoritePort | null>(null);
  const [killTarget, setKillTarget] = useState<KillTarget | null>(null);

  const lookupPort = readPort(lookup);
  const lookupValid = isValidPort(lookupPort);
  const info = usePortInfo(lookupPort, lookupValid);
  const lookupIsFavorite = favorites.some((f) => f.port === lookupPort);
  const shown = filterFavorites(favorites, lookup);
  const killingPort = kill.isPending ? kill.variables : undefined;

  if (isLoading) return <ScreenLoader label="Loading favorite ports" />;

  const add = async (port: number, label?: string) => {
    try {
      await addFavorite.mutateAsync({ port, name: label ? label : null });
      setAdding(false);
      showToast("success", `Port ${port} added to favorites`);
    } catch (e) {
      showToast("error", failureText("Failed to add port: ", e));
    }
  };

  const remove = async (f: FavoritePort) => {
    try {
      await removeFavorite.mutateAsync(f.id);
      setRemoving(null);
      showToast("success", `Port ${f.port} removed from favorites`);
    } catch (e) {
      showToast("error", failureText("Failed to remove port: ", e));
    }
  };

  const killProcess = async (port: number) => {
    try {
      await kill.mutateAsync(port);
      setKillTarget(null);
      showToast("success", `Process on port ${port} terminated`);
    } catch (e) {
      showToast("error", failureText("Failed to kill process: ", e));
    }
  };

  return (
    <div className="mx-auto w-full max-w-5xl px-8 py-6">
      <CountHeader count={activeLine(favorites)} testId="ports-count">
        <button type="button" onClick={() => setAdding(true)} className={buttonClass.primary}>
          <Plus size={15} aria-hidden="true" />
          Add Favorite
        </button>
      </CountHeader>

      <section className="mt-5 rounded-2xl border border-border-light bg-surface-0 p-5 shadow-xs">
        <div className="mb-3 flex items-center gap-2">
          <Search size={15} className="text-text-tertiary" aria-hidden="true" />
          <h3 className="text-[13px] font-semibold text-text-primary">Port Lookup</h3>
        </div>
        <div className="relative">
          <input
            type="number"
            value={lookup}
            onChange={(e) => setLookup(e.target.value)}
            placeholder="Enter port number to check (e.g., 3000, 8080)"
            aria-label="Port lookup"
            className={`${inputClass} pr-9 font-mono [appearance:textfield] [&::-webkit-inner-spin-button]:appearance-none [&::-webkit-outer-spin-button]:appearance-none`}
          />
          {lookup && (
            <button
              type="button"
              onClick={() => setLookup("")}
              aria-label="Clear lookup"
              className="absolute top-1/2 right-2.5 -translate-y-1/2 rounded p-0.5 text-text-tertiary hover:bg-surface-2"
            >
              <X size={14} aria-hidden="true" />
            </button>
          )}
        </div>
        <AnimatePresence initial={false}>
          {lookupValid && !lookupIsFavorite && (
            <motion.div
              key="lookup"
              initial={{ height: 0, opacity: 0 }}
              animate={{ height: "auto", opacity: 1 }}
              exit={{ height: 0, opacity: 0 }}
              transition={{ duration: 0.2 }}
              className="overflow-hidden"
            >
              <div className="pt-4">
                {info.isLoading ? (
                  <div className="flex items-center gap-2 text-[13px] text-text-secondary">
                    <Spinner size={14} className="text-stripe" />
                    Checking port {lookupPort}...
                  </div>
                ) : (
                  <PortLookupCard
                    port={lookupPort}
                    info={info.data ?? null}
                    onKill={(i) => setKillTarget({ port: lookupPort, info: i })}
                    onAdd={() => void add(lookupPort)}
                    killing={killingPort === lookupPort}
                    adding={addFavorite.isPending}
                  />
                )}
              </div>
            </motion.div>
          )}
        </AnimatePresence>
      </section>

      <div className="mt-5">
        {favorites.length === 0 ? (
          <EmptyView icon={Network} title="No favorite ports" text="Add ports you frequently monitor to track their status">
            <button type="button" onClick={() => setAdding(true)} className={`${buttonClass.link} mt-4`}>
              <Plus size={14} aria-hidden="true" />
              Add Favorite Port
            </button>
          </EmptyView>
        ) : (
          <div className="stagger-children flex flex-col gap-3">
            {shown.map((f) => (
              <FavoritePortCard
                key={f.id}
                favorite={f}
                onRemove={() => setRemoving(f)}
                onKill={(i) => setKillTarget({ port: f.port, info: i })}
                killing={killingPort === f.port}
              />
            ))}
          </div>
        )}
        {lookup !== "" && shown.length === 0 && favorites.length > 0 && (
          <p className="py-8 text-center text-[13px] text-text-tertiary">No favorites matching “{lookup}”</p>
        )}
      </div>

      {adding && (
        <AddFavoriteDialog
          favorites={favorites}
          adding={addFavorite.isPending}
          onClose={() => setAdding(false)}
          onAdd={(port, label) => void add(port, label)}
        />
      )}

      {removing && (
        <ConfirmDialog
          title="Remove Favorite"
          subtitle="This port will no longer be monitored"
          description={
            <>
              Are you sure you want to remove <Emphasis>{favoriteTitle(removing)}</Emphasis> from your favorites?
            </>
          }
          confirmLabel="Remove"
          variant="danger"
          isLoading={removeFavorite.isPending}
          onClose={() => setRemoving(null)}
          onConfirm={() => void remove(removing)}
        />
      )}

      {killTarget && (
        <ConfirmDialog
          title="Kill Process"
          subtitle="This will terminate the running process"
          description={
            <>
              Are you sure you want to terminate <Emphasis>{killTarget.info.processName}</Emphasis> (PID:{" "}
              {killTarget.info.pid}) on port {killTarget.port}?
            </>
          }
          confirmLabel="Kill"
          variant="kill"
          isLoading={kill.isPending}
          onClose={() => setKillTarget(null)}
          onConfirm={() => void killProcess(killTarget.port)}
        />
      )}
    </div>
  );
}

const Emphasis = ({ children }: { children: ReactNode }) => (
  <span className="font-medium text-text-primary">{children}</span>
);

function PortBadge({ port, inUse }: { port: number; inUse: boolean }) {
  return (
    <div className="flex shrink-0 items-center gap-2">
      <span className="rounded-lg bg-surface-2 px-2.5 py-1 font-mono text-[13px] font-medium text-text-primary">{port}</span>
      <span
        className={`rounded-full px-2 py-0.5 text-[11px] font-medium ${
          inUse ? "bg-success-bg text-success" : "bg-surface-2 text-text-tertiary"
        }`}
      >
        {inUse ? "In Use" : "Available"}
      </span>
    </div>
  );
}

function ProcessLines({ info, idle }: { info: PortProcessInfo | null; idle: string }) {
  if (!info) return <p className="text-[13px] text-text-tertiary">{idle}</p>;
  return (
    <div className="min-w-0">
      <p className="text-[13px] font-medium text-text-primary">
        {info.processName} <span className="font-normal text-text-tertiary">PID {info.pid}</span>
      </p>
      <p className="mt-0.5 font-mono text-[11.5px] break-all text-text-secondary">{info.command}</p>
    </div>
  );
}

function KillButton({ killing, onClick, busyText }: { killing: boolean; onClick: () => void; busyText?: string }) {
  return (
    <button type="button" onClick={onClick} disabled={killing} className={`${buttonClass.danger} py-1.5`}>
      {killing ? <Spinner size={14} /> : <Skull size={14} aria-hidden="true" />}
      {killing && busyText ? busyText : "Kill"}
    </button>
  );
}

export function PortLookupCard({
  port,
  info,
  onKill,
  onAdd,
  killing,
  adding,
}: {
  port: number;
  info: PortProcessInfo | null;
  onKill: (info: PortProcessInfo) => void;
  onAdd: () => void;
  killing: boolean;
  adding: boolean;
}) {
  return (
    <div className="flex items-center gap-4 rounded-xl border border-border-light bg-surface-1 p-4" data-testid="port-lookup-card">
      <PortBadge port={port} inUse={info !== null} />
      <div className="min-w-0 flex-1">
        <ProcessLines info={info} idle="No process listening on this port" />
      </div>
      <div className="flex shrink-0 items-center gap-2">
        {info && <KillButton killing={killing} onClick={() => onKill(info)} />}
        <button type="button" onClick={onAdd} disabled={adding} title="Add to favorites" aria-label="Add to favorites" className={buttonClass.icon}>
          {adding ? <Spinner size={15} /> : <Star size={15} aria-hidden="true" />}
        </button>
      </div>
    </div>
  );
}

export function FavoritePortCard({
  favorite,
  onRemove,
  onKill,
  killing,
}: {
  favorite: FavoritePort;
  onRemove: () => void;
  onKill: (info: PortProcessInfo) => void;
  killing: boolean;
}) {
  const status = favorite.status;
  return (
    <div
      className={`flex items-center gap-4 ${listCardClass}`}
      data-testid="favorite-port-card"
    >
      <PortBadge port={favorite.port} inUse={status !== null} />
      <div className="min-w-0 flex-1">
        <p className="truncate text-[14px] font-semibold text-text-primary">{favoriteTitle(favorite)}</p>
        <ProcessLines info={status} idle="No process listening" />
      </div>
      <div className="flex shrink-0 items-center gap-2">
        {status && <KillButton killing={killing} onClick={() => onKill(status)} busyText="Killing..." />}
        <button type="button" onClick={onRemove} title="Remove from favorites" aria-label="Remove from favorites" className={buttonClass.icon}>
          <Star size={15} className="fill-warning text-warning" aria-hidden="true" />
        </button>
      </div>
    </div>
  );
}

function AddFavoriteDialog({
  favorites,
  adding,
  onClose,
  onAdd,
}: {
  favorites: readonly FavoritePort[];
  adding: boolean;
  onClose: () => void;
  onAdd: (port: number, label?: string) => void;
}) {
  const titleId = useId();
  const [portText, setPortText] = useState("");
  const [label, setLabel] = useState("");
  const port = readPort(portText);
  const valid = isValidPort(port);
  const duplicate = valid && favorites.some((f) => f.port === port);
  const canAdd = valid && !duplicate && !adding;

  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (canAdd) onAdd(port, label === "" ? undefined : label);
  };

  return (
    <ModalFrame onClose={onClose} locked={adding} labelledBy={titleId}>
      <DialogHeader icon={Star} title="Add Favorite Port" subtitle="Monitor this port for running processes" titleId={titleId} />
      <form className="mt-6 space-y-4" onSubmit={submit}>
        <div>
          <label htmlFor={`${titleId}-port`} className="mb-1.5 block text-[12.5px] font-medium text-text-secondary">
            Port Number
          </label>
          <input
            id={`${titleId}-port`}
            type="number"
            autoFocus
            value={portText}
            onChange={(e) => setPortText(e.target.value)}
            placeholder="e.g., 3000, 8080, 5432"
            aria-invalid={duplicate || undefined}
            className={`${inputClass} font-mono ${duplicate ? "border-error focus:border-error" : ""}`}
          />
          {duplicate && (
            <p className="mt-1.5 flex items-center gap-1.5 text-[12px] text-error">
              <AlertCircle size={12} aria-hidden="true" />
              Port {port} is already in your favorites
            </p>
          )}
        </div>
        <div>
          <label htmlFor={`${titleId}-label`} className="mb-1.5 block text-[12.5px] font-medium text-text-secondary">
            Label <span className="font-normal text-text-tertiary">(optional)</span>
          </label>
          <input
            id={`${titleId}-label`}
            value={label}
            onChange={(e) => setLabel(e.target.value)}
            placeholder="e.g., Dev Server, Database, API"
            className={inputClass}
          />
        </div>
        <div className="flex justify-end gap-2 pt-2">
          <button type="button" onClick={onClose} disabled={adding} className={buttonClass.secondary}>
            Cancel
          </button>
          <button type="submit" disabled={!canAdd} className={buttonClass.primary}>
            {adding ? <Spinner size={14} /> : <Plus size={14} aria-hidden="true" />}
            {adding ? "Adding..." : "Add Port"}
          </button>
        </div>
      </form>
    </ModalFrame>
  );
}
